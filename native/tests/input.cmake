# Input counters, foreground application, device identity.
kelvane_unit_test(input_test SOURCES input_test.cpp LIBS kelvane_commands)
kelvane_unit_test(input_desktop_test SOURCES input_desktop_test.cpp LIBS kelvane_input)
kelvane_integration_test(input_x11_test SOURCES input_x11_test.cpp LIBS kelvane_commands X11)
target_compile_definitions(input_x11_test PRIVATE KELVANE_INVOKE="$<TARGET_FILE:kelvane-invoke>")
add_dependencies(input_x11_test kelvane-invoke)
kelvane_unit_test(input_wayland_rules_test SOURCES input_wayland_rules_test.cpp LIBS kelvane_input)

# The Wayland layers in a headless sway (scripts/with-sway-session).
add_executable(wayland_test_client wayland_test_client.cpp)
target_link_libraries(wayland_test_client PRIVATE kelvane_wayland_protocols)
set_target_properties(wayland_test_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_executable(wayland_session_test wayland_session_test.cpp)
pkg_check_modules(KELVANE_TEST_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
target_link_libraries(wayland_session_test PRIVATE kelvane_commands PkgConfig::KELVANE_TEST_PIXBUF GTest::gtest GTest::gtest_main)
set_target_properties(wayland_session_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_definitions(wayland_session_test PRIVATE WAYLAND_TEST_CLIENT="$<TARGET_FILE:wayland_test_client>")
add_dependencies(wayland_session_test wayland_test_client)
gtest_discover_tests(wayland_session_test PROPERTIES LABELS wayland DISCOVERY_TIMEOUT 60)
kelvane_integration_test(input_mutter_test SOURCES input_mutter_test.cpp LIBS kelvane_input)

# The foreground application on KDE Plasma against a stand-in compositor in
# the test itself, which speaks the server side of the protocols.
pkg_check_modules(KELVANE_TEST_WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
set(stand_in_headers)
foreach(xml ${KELVANE_PLASMA_PROTOCOLS}/plasma-window-management.xml
            ${PROJECT_SOURCE_DIR}/native/protocols/wlr-foreign-toplevel-management-unstable-v1.xml)
  get_filename_component(name ${xml} NAME_WE)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/include/protocols/${name}-server.h)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/include/protocols
    COMMAND ${KELVANE_WAYLAND_SCANNER} server-header ${xml} ${header}
    DEPENDS ${xml}
    VERBATIM)
  list(APPEND stand_in_headers ${header})
endforeach()
kelvane_unit_test(input_plasma_test SOURCES input_plasma_test.cpp ${stand_in_headers}
                  LIBS kelvane_input kelvane_wayland_protocols PkgConfig::KELVANE_TEST_WAYLAND_SERVER)
target_include_directories(input_plasma_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/include)

# The KDE Plasma paths against a real KWin (scripts/with-kwin-session).
add_test(NAME kwin_session COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/kwin_session.sh ${CMAKE_BINARY_DIR})
set_tests_properties(kwin_session PROPERTIES LABELS kwin TIMEOUT 120)
# Run by kwin_session.sh, not on its own.
add_executable(kwin_screen_test kwin_screen_test.cpp)
target_link_libraries(kwin_screen_test PRIVATE kelvane_commands GTest::gtest GTest::gtest_main)
set_target_properties(kwin_screen_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_definitions(kwin_screen_test PRIVATE WAYLAND_TEST_CLIENT="$<TARGET_FILE:wayland_test_client>")
add_dependencies(kwin_screen_test wayland_test_client)
kelvane_integration_test(input_gnome_test SOURCES input_gnome_test.cpp LIBS kelvane_input)
