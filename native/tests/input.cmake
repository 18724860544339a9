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
target_link_libraries(wayland_session_test PRIVATE kelvane_commands GTest::gtest GTest::gtest_main)
set_target_properties(wayland_session_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_definitions(wayland_session_test PRIVATE WAYLAND_TEST_CLIENT="$<TARGET_FILE:wayland_test_client>")
add_dependencies(wayland_session_test wayland_test_client)
gtest_discover_tests(wayland_session_test PROPERTIES LABELS wayland DISCOVERY_TIMEOUT 60)
kelvane_integration_test(input_mutter_test SOURCES input_mutter_test.cpp LIBS kelvane_input)
