#include "input/device.hpp"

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
