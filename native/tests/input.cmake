# Input counters, foreground application, device identity.
kelvane_unit_test(input_test SOURCES input_test.cpp LIBS kelvane_commands)
