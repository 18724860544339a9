# Refresh-token store: the portable rules against a fake (unit), and the real
# Secret Service with gnome-keyring inside the test session (integration).
kelvane_unit_test(credentials_test SOURCES credentials_test.cpp LIBS kelvane_credentials)

add_executable(secret_probe secret_probe.cpp)
target_link_libraries(secret_probe PRIVATE kelvane_credentials)
set_target_properties(secret_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

pkg_check_modules(KELVANE_SECRET_TEST REQUIRED IMPORTED_TARGET libsecret-1 gio-2.0)
kelvane_integration_test(credentials_integration_test SOURCES credentials_integration_test.cpp
                         LIBS kelvane_commands PkgConfig::KELVANE_SECRET_TEST)
add_dependencies(credentials_integration_test secret_probe kelvane-invoke)
target_compile_definitions(credentials_integration_test PRIVATE
  KELVANE_INVOKE_PATH="$<TARGET_FILE:kelvane-invoke>"
  SECRET_PROBE_PATH="$<TARGET_FILE:secret_probe>")
