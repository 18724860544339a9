# Screenshots: composite, filter, JPEG and shot spool without a display; the
# X11 capture of a real two-monitor desktop as an integration test.
kelvane_unit_test(shots_test SOURCES shots_test.cpp LIBS kelvane_commands kelvane_shots)
kelvane_integration_test(shots_x11_test SOURCES shots_x11_test.cpp LIBS kelvane_shots)
# The desktop portal's screen against a stand-in portal on the session bus.
pkg_check_modules(KELVANE_PORTAL_TEST REQUIRED IMPORTED_TARGET gio-unix-2.0 gdk-pixbuf-2.0)
kelvane_integration_test(shots_portal_test SOURCES shots_portal_test.cpp LIBS kelvane_shots PkgConfig::KELVANE_PORTAL_TEST)
