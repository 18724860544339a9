# cmake -P cmake/tests/release_checks.cmake: which endpoints a release build
# refuses (cmake/KelvaneReleaseChecks.cmake).
set(KELVANE_DEV_BUILD ON)
include(${CMAKE_CURRENT_LIST_DIR}/../KelvaneReleaseChecks.cmake)

set(refused
  "http://127.0.0.1:54321"
  "http://api.kelvane.example"
  "HTTP://api.kelvane.example"
  "https://127.0.0.1:54322/storage/v1/object/public/downloads/latest.json"
  "https://127.1.2.3"
  "https://localhost:8443"
  "https://LOCALHOST"
  "https://localhost."
  "https://app.localhost"
  "https://[::1]:8443/x"
  "https://[::ffff:127.0.0.1]/"
  "https://0.0.0.0"
  "https://2130706433/"
  "https://0x7f000001/"
  "https://user@127.0.0.1/"
  "https://"
  "ftp://api.kelvane.example")
set(accepted
  "https://api.kelvane.example"
  "https://abcd.supabase.co/storage/v1/object/public/downloads/latest.json"
  "https://kelvane.example:8443/"
  "https://127host.example")
set(failures 0)
foreach(url IN LISTS refused)
  kelvane_release_endpoint_error(X "${url}" problem)
  if(NOT problem)
    message("FAIL: accepted ${url}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(url IN LISTS accepted)
  kelvane_release_endpoint_error(X "${url}" problem)
  if(problem)
    message("FAIL: refused ${url}: ${problem}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} release endpoint check(s) wrong")
endif()
message("release endpoint checks: all passed")
