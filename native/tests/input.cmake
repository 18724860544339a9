# Input counters, foreground application, device identity.
kelvane_unit_test(input_test SOURCES input_test.cpp LIBS kelvane_commands)
kelvane_unit_test(input_desktop_test SOURCES input_desktop_test.cpp LIBS kelvane_input)
kelvane_integration_test(input_x11_test SOURCES input_x11_test.cpp LIBS kelvane_commands X11)
target_compile_definitions(input_x11_test PRIVATE KELVANE_INVOKE="$<TARGET_FILE:kelvane-invoke>")
add_dependencies(input_x11_test kelvane-invoke)
kelvane_unit_test(input_wayland_rules_test SOURCES input_wayland_rules_test.cpp LIBS kelvane_input)
