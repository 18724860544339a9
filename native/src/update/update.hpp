// Self-update: the two bridge commands behind the page's update prompt.
//
// `update_available` only looks: it fetches the release manifest from the
// configured endpoint and answers the newer version, or null. `run_update`
// looks again (nothing is cached between calls), downloads the installer for
// this build, verifies it against the release-signing key with minisign,
// starts it detached with "/P /R /UPDATE /ARGS {our arguments}" and ends the
// process with status 0 so that the installer can replace the program and
// start the new version. A copy installed from the Debian package instead
// downloads and verifies the newer package the same way, hands it to the
// desktop's software installer and ends the same way. Anything that fails rejects the command before
// anything is written or started; the running version stays as it is.
//
// The manifest's version is not covered by the signature, so a hostile server
// could offer an old, genuinely signed installer under a newer number. Our
// release tooling therefore puts "version:{version}" into the signature's
// trusted comment; a signature without it, or for any other version than
// the manifest names, is refused. The comment names the file's platform and
// kind too ("platform:linux-x86_64", "kind:makeself"): a genuine installer
// for another processor, or a package where an installer belongs, offered
// under this platform's entry, is refused as well.
//
// Every transfer is bounded in time and size (http.hpp). The installer is
// streamed into a private folder in the member's cache folder and verified
// there; a run that starts nothing removes its folder, and the folders of
// started installs are removed by a later run.
//
// Portable parts live in semver.*, manifest.* and minisign.*; the libcurl
// client in http_curl.cpp and the installer start in installer_linux.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "update/http.hpp"
#include "update/installer.hpp"
#include "update/manifest.hpp"

namespace kelvane::update {

// Everything the updater is configured with. The commands fill it from the
// build configuration only; tests fill it directly.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the manifest URL(s), HTTPS only
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string current_version;         // the running version
  Target target;
  InstallKind install_kind = InstallKind::HomeFolder;
  std::string user_agent;
  std::string extra_ca_file;           // development builds: one more trusted CA file
  std::filesystem::path download_dir;  // where installers are downloaded and started from
  HttpLimits limits;                   // time-outs of every request
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_installer_bytes = std::uint64_t{256} << 20;
  // Overall deadlines. An installer of tens of MiB takes minutes on a slow
  // line; hours at the speed floor would keep a download (and the window in
  // which it can finish) open all day.
  long manifest_deadline_s = 120;
  long installer_deadline_s = 1800;
};

// Install folders older than this are left over and removed.
inline constexpr std::chrono::hours kInstallFolderAge{1};

// This build's configuration (kelvane/build_config.hpp). A release build
// never carries an extra CA file.
UpdaterConfig build_updater_config();

struct AvailableUpdate {
  Manifest manifest;
  ReleaseEntry entry;
};

// The check both commands start with: nullopt when there is no newer release.
Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterConfig& config);

// The newer version as a JSON string, or null.
Reply update_available(const UpdaterConfig& config);

// Null when there is nothing newer; otherwise installs and calls
// app.exit_process(0), which does not return in the product.
Reply run_update(const UpdaterConfig& config, const AppHandle& app);

// The installer's arguments: passive, relaunch, replace the running install,
// then the tracker's own arguments.
std::vector<std::string> installer_arguments(const std::vector<std::string>& app_args);

}  // namespace kelvane::update
