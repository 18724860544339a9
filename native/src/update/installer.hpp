// Turning a verified download into a started installer (Linux).
//
// The download is recognised by its content, never by its name: an ELF
// executable or a "#!" script (our self-extracting installer), a zip archive
// holding one, or an MSI package, which this platform cannot run. The
// installer is written into a fresh private temporary folder, made
// executable and started in its own session, so it outlives the tracker that
// started it and then replaced itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace kelvane::update {

// The kind name of this platform's installer, as release manifests name it in
// their target keys ("linux-x86_64-makeself").
inline constexpr const char* kLinuxInstallerKind = "makeself";

enum class PayloadKind { Executable, Script, Msi, Zip, Unknown };

PayloadKind payload_kind(std::string_view bytes);

// The installer's bytes: the payload itself, or the one installer inside a
// zip archive. MSI packages and anything else fail with a clear text.
Result<std::string> installer_from_payload(std::string payload);

// Writes the installer as an executable file into a new temporary folder.
Result<std::filesystem::path> write_installer(std::string_view bytes);

// Starts `program` with `args` detached from this process: own session,
// standard input from /dev/null, output appended to `log`. Fails only when
// the program could not be started at all.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& log);

}  // namespace kelvane::update
