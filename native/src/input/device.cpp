#include "input/device.hpp"

#include <glib.h>

#include <cstdlib>

#include "input/text.hpp"

namespace kelvane::input {

std::string computer_name(const NameSources& sources) {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    std::optional<std::string> value = sources.environment(variable);
    if (value && is_valid_utf8(*value)) return *value;
  }
  std::optional<std::string> output = sources.hostname_command_output();
  if (output && is_valid_utf8(*output)) return std::string(trim_white_space(*output));
  return "";
}

namespace {

std::optional<std::string> read_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs `hostname` found on PATH, no shell involved, standard input and error
// pointed at /dev/null.
std::optional<std::string> run_hostname() {
  gchar* argv[] = {const_cast<gchar*>("hostname"), nullptr};
  gchar* out = nullptr;
  GError* error = nullptr;
  gboolean ran = g_spawn_sync(nullptr, argv, nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &out, nullptr, nullptr, &error);
  if (!ran) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (out != nullptr) result = std::string(out);
  g_free(out);
  return result;
}

}  // namespace

NameSources system_name_sources() { return NameSources{read_environment, run_hostname}; }

const char* build_os() noexcept {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* build_arch() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loongarch64";
#else
  return "unknown";
#endif
}

DeviceInfo device_info() {
  return DeviceInfo{computer_name(system_name_sources()), build_os(), build_arch()};
}

}  // namespace kelvane::input
