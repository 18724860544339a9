# Screenshots: composite, filter, JPEG and shot spool without a display; the
# X11 capture of a real two-monitor desktop as an integration test.
kelvane_unit_test(shots_test SOURCES shots_test.cpp LIBS kelvane_commands kelvane_shots)
kelvane_integration_test(shots_x11_test SOURCES shots_x11_test.cpp LIBS kelvane_shots)
