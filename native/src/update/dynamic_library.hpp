// Libraries the updater loads when first used, not at exec: libcurl and
// libzip, with everything they pull in (TLS, LDAP, SSH, crypto, ...), would
// otherwise be mapped and relocated before the tracker's window can start,
// for work that runs later or never.
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace kelvane::update {

// Opens the library `soname` with every symbol bound now and kept local to
// it. The error names the library as `what` ("the HTTP library (libcurl)")
// and says why it could not be loaded.
Result<void*> load_library(const char* soname, std::string_view what);

// Points `fn` at the function `name` of `library`; false when it lacks it.
template <typename Fn>
bool bind(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  return fn != nullptr;
}

// The error for a library that lacks a function this build calls.
std::string missing_function_message(std::string_view what);

}  // namespace kelvane::update
