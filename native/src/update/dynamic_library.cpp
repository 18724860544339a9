#include "update/dynamic_library.hpp"

namespace kelvane::update {

Result<void*> load_library(const char* soname, std::string_view what) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return make_error(std::string(what) + " could not be loaded: " + (why ? why : "unknown error"));
  }
  return library;
}

std::string missing_function_message(std::string_view what) {
  return std::string(what) + " lacks a function this build needs";
}

}  // namespace kelvane::update
