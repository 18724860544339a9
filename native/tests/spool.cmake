# Block spool: file format, strict reading, retention, the bridge commands,
# and the crash test (a child killed while saving, again and again).
kelvane_unit_test(spool_test SOURCES spool_test.cpp LIBS kelvane_commands)
kelvane_unit_test(spool_crash_test SOURCES spool_crash_test.cpp LIBS kelvane_spool)
kelvane_unit_test(spool_save_test SOURCES spool_save_test.cpp LIBS kelvane_spool)
