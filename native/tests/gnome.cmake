# The GNOME paths in a real headless GNOME Shell, which the test starts
# around itself (scripts/with-gnome-session, the Shell's user running it):
# Mutter's idle monitor fed through RemoteDesktop, the tracker's Shell
# extension behind active_app, the Screenshot portal and the ScreenCast
# portal's question, answered through RemoteDesktop clicks. Label "gnome".
pkg_check_modules(KELVANE_TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_executable(gnome_remote_input gnome_remote_input.cpp)
target_link_libraries(gnome_remote_input PRIVATE PkgConfig::KELVANE_TEST_GIO)
set_target_properties(gnome_remote_input PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_executable(gnome_session_test gnome_session_test.cpp)
target_link_libraries(gnome_session_test PRIVATE kelvane_input kelvane_shots GTest::gtest GTest::gtest_main)
set_target_properties(gnome_session_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_definitions(gnome_session_test PRIVATE WAYLAND_TEST_CLIENT="$<TARGET_FILE:wayland_test_client>"
                                                     REMOTE_INPUT="$<TARGET_FILE:gnome_remote_input>")
add_dependencies(gnome_session_test wayland_test_client gnome_remote_input kelvane_gnome_extension)
# One test process for the whole session: the input listener starts once.
add_test(NAME gnome_session_test
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-gnome-session --data-dir ${CMAKE_BINARY_DIR}/share --
                 $<TARGET_FILE:gnome_session_test>)
set_tests_properties(gnome_session_test PROPERTIES LABELS gnome TIMEOUT 120)
# A desktop entry for one of the test's windows, found beside the extensions.
file(WRITE ${CMAKE_BINARY_DIR}/share/applications/kelvane-test-named.desktop
     "[Desktop Entry]\nType=Application\nName=Kelvane Test Named\nExec=/bin/false\nNoDisplay=true\n")
