# Self-update. update_test: the portable parts (no network). update_commands_test:
# both commands against a local HTTPS server with a CA made by the test.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)

# The test writes its archives with libzip itself (the updater only loads it
# when it reads one).
pkg_check_modules(UPDATE_TEST_LIBZIP REQUIRED IMPORTED_TARGET libzip)
kelvane_unit_test(update_test SOURCES update_test.cpp LIBS kelvane_update PkgConfig::UPDATE_TEST_LIBZIP)
target_include_directories(update_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

kelvane_unit_test(update_commands_test SOURCES update_commands_test.cpp
                  LIBS kelvane_commands PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(update_commands_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(update_commands_test PRIVATE
  KELVANE_UPDATE_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/update")

# The Linux installer's options (/P, /R, /UPDATE, /D=, /ARGS) with a stand-in program.
add_test(NAME UpdateInstaller COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/update/installer_test.sh)
set_tests_properties(UpdateInstaller PROPERTIES LABELS unit TIMEOUT 600)
