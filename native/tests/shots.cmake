# Screenshots: composite, filter, JPEG and shot spool without a display; the
# X11 capture of a real two-monitor desktop as an integration test.
kelvane_unit_test(shots_test SOURCES shots_test.cpp LIBS kelvane_commands kelvane_shots)
kelvane_integration_test(shots_x11_test SOURCES shots_x11_test.cpp LIBS kelvane_shots)
# The desktop portal's screen against a stand-in portal on the session bus.
pkg_check_modules(KELVANE_PORTAL_TEST REQUIRED IMPORTED_TARGET gio-unix-2.0 gdk-pixbuf-2.0)
kelvane_integration_test(shots_portal_test SOURCES shots_portal_test.cpp LIBS kelvane_shots PkgConfig::KELVANE_PORTAL_TEST)
# The same against the real portal stack (xdg-desktop-portal, its wlroots
# backend, PipeWire) in the headless sway, and the frame reader against a
# PipeWire source of our own: one test run inside the stack that
# scripts/with-portal-session starts, as the compositor's user.
pkg_check_modules(KELVANE_PIPEWIRE_TEST REQUIRED IMPORTED_TARGET libpipewire-0.3)
add_executable(shots_pipewire_test shots_pipewire_test.cpp shots_pipewire_frames_test.cpp)
target_link_libraries(shots_pipewire_test PRIVATE kelvane_shots PkgConfig::KELVANE_PORTAL_TEST
                                                  PkgConfig::KELVANE_PIPEWIRE_TEST GTest::gtest GTest::gtest_main)
set_target_properties(shots_pipewire_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_definitions(shots_pipewire_test PRIVATE WAYLAND_TEST_CLIENT="$<TARGET_FILE:wayland_test_client>")
# xdg-desktop-portal-wlr 0.7 casts nothing from a compositor without a GPU
# unless this shim tells it about a DMA-BUF the compositor never offers.
add_library(xdpw_shm_shim MODULE xdpw_shm_shim.c)
target_link_libraries(xdpw_shm_shim PRIVATE kelvane_wayland_protocols ${CMAKE_DL_LIBS})
set_target_properties(xdpw_shm_shim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
# It runs inside a program built without our sanitizers.
target_compile_options(xdpw_shm_shim PRIVATE -fno-sanitize=all)
target_link_options(xdpw_shm_shim PRIVATE -fno-sanitize=all)
add_dependencies(shots_pipewire_test xdpw_shm_shim wayland_test_client)
add_test(NAME shots_pipewire_test
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-portal-session --backend-preload $<TARGET_FILE:xdpw_shm_shim> --
                 $<TARGET_FILE:shots_pipewire_test>)
set_tests_properties(shots_pipewire_test PROPERTIES LABELS wayland TIMEOUT 120)
