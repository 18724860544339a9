# The shell: its window-free rules and the page's asset table (unit), and the
# real binary's start-up, single-instance handover and installation (integration,
# run inside the test session).
pkg_check_modules(SHELL_TEST_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc)
kelvane_unit_test(shell_test SOURCES shell_test.cpp LIBS kelvane_shell_rules kelvane_asset_codec
                  PkgConfig::SHELL_TEST_BROTLI)

if(TARGET kelvane-tracker)
  # Holds the tracker's bus name the way an unrelated program would.
  pkg_check_modules(SQUATTER_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(bus_name_squatter bus_name_squatter.c)
  target_link_libraries(bus_name_squatter PRIVATE PkgConfig::SQUATTER_GIO)
  set_target_properties(bus_name_squatter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME shell_single_instance
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/shell_single_instance.sh $<TARGET_FILE:kelvane-tracker>
                   $<TARGET_FILE:bus_name_squatter>)
  set_tests_properties(shell_single_instance PROPERTIES LABELS integration TIMEOUT 180)
  add_test(NAME shell_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/shell_install.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(shell_install PROPERTIES LABELS integration TIMEOUT 60)
endif()

# The test desktop itself: no other local user reaches its X server, and its
# window manager starts nothing (about a second).
add_test(NAME test_desktop_access COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_desktop_access.sh)
set_tests_properties(test_desktop_access PROPERTIES LABELS integration TIMEOUT 60)
