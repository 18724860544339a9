// The device identity sent with every backend request: the computer's name,
// the operating-system family and the processor architecture of this build.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelvane::input {

struct DeviceInfo {
  std::string name;  // may be empty
  std::string os;    // "linux"
  std::string arch;  // "x86_64", "aarch64", …
};

// Where the computer's name may come from; std::nullopt means "not there"
// (unset variable, command that could not run). Values are raw bytes.
struct NameSources {
  std::function<std::optional<std::string>(const char* variable)> environment;
  std::function<std::optional<std::string>()> hostname_command_output;
};

// COMPUTERNAME when set and valid UTF-8, unchanged even when empty; else
// HOSTNAME under the same rule; else the output of `hostname` (run without
// arguments, exit status not looked at) when valid UTF-8, white space trimmed
// from both ends; else "".
std::string computer_name(const NameSources& sources);

// The real environment and the real `hostname` command.
NameSources system_name_sources();

// The operating-system family and architecture this program was built for.
const char* build_os() noexcept;
const char* build_arch() noexcept;

// Reads the system afresh on every call; never fails.
DeviceInfo device_info();

}  // namespace kelvane::input
