#include "update/update.hpp"

#include <algorithm>
#include <cctype>

#include "kelvane/build_config.hpp"
#include "lib/app_paths.hpp"
#include "lib/json_args.hpp"
#include "update/http.hpp"
#include "update/install_gate.hpp"
#include "update/installer.hpp"
#include "update/minisign.hpp"

namespace kelvane::update {
namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool is_success(long status) { return status >= 200 && status < 300; }

// One endpoint: a manifest, nullopt for 204, or the failure's text.
Result<std::optional<Manifest>> fetch_manifest(const std::string& endpoint, const UpdaterConfig& config) {
  HttpOptions options{config.user_agent, config.extra_ca_file, "https", config.limits};
  options.limits.max_body_bytes = config.max_manifest_bytes;
  options.limits.deadline_s = config.manifest_deadline_s;
  auto response = http_get(endpoint, "application/json", options);
  if (!response) return std::move(response).take_error();
  if (response->status == 204) return std::optional<Manifest>();
  if (!is_success(response->status)) {
    return make_error("update endpoint did not respond with a successful status code");
  }
  auto manifest = parse_manifest(response->body);
  if (!manifest) return make_error("failed to deserialize update response: " + manifest.error());
  return std::optional<Manifest>(std::move(*manifest));
}

// The signature must be valid for the downloaded file, and the signed version
// must be the version the manifest offers (no replay of an older release).
// What is checked is what `fd` reads.
Status verify_download(const UpdaterConfig& config, const AvailableUpdate& update, int fd,
                       const std::filesystem::path& file) {
  if (config.pubkey.empty()) return make_error("the updater has no release public key configured");
  auto key = minisign::decode_public_key(config.pubkey);
  if (!key) return make_error("the updater's release public key is not usable: " + key.error());
  auto signature = minisign::decode_signature(update.entry.signature);
  if (!signature) return make_error("the update's signature is not usable: " + signature.error());
  if (auto verified = minisign::verify_fd(*key, *signature, fd, file); !verified) {
    return make_error("the update's signature was rejected: " + verified.error());
  }
  // The release tool always signs the version; a signature without one could
  // be any release, replayed under a newer number.
  auto signed_version = minisign::trusted_comment_field(signature->trusted_comment, "version");
  if (!signed_version) {
    return make_error("the update's signature names no version; refusing to install it");
  }
  auto parsed = parse_version(*signed_version);
  if (!parsed || parsed->to_string() != update.manifest.version.to_string()) {
    return make_error("the update's signature is for version " + cut_for_message(*signed_version) +
                      ", not for the offered version " + cut_for_message(update.manifest.version_text) +
                      "; refusing to install it");
  }
  // It also names the platform and kind of file it was made for: an installer
  // for another processor, or a package offered where an installer is
  // expected, is a genuine release that this copy must still not start.
  const std::string platform = config.target.os + "-" + config.target.arch;
  auto signed_platform = minisign::trusted_comment_field(signature->trusted_comment, "platform");
  auto signed_kind = minisign::trusted_comment_field(signature->trusted_comment, "kind");
  if (!signed_platform || !signed_kind) {
    return make_error("the update's signature names no platform and kind; refusing to install it");
  }
  if (*signed_platform != platform || *signed_kind != config.target.installer_kind) {
    return make_error("the update's signature is for " + cut_for_message(*signed_platform + " " + *signed_kind) +
                      ", not for this " + platform + " " + config.target.installer_kind +
                      " copy; refusing to install it");
  }
  return {};
}

struct Prepared {
  std::filesystem::path path;
  UniqueFd fd;  // the installer exactly as verified (none for a package)
};

// Downloads, verifies and prepares the installer (or, for a packaged copy,
// the package) in `folder`. The installer is started through the descriptor
// its bytes were verified through, so nothing put under its name in between
// is ever run.
Result<Prepared> fetch_installer(const UpdaterConfig& config, const AvailableUpdate& update,
                                 const std::filesystem::path& folder) {
  // The download may come over plain HTTP too: its signature is what counts.
  HttpOptions options{config.user_agent, config.extra_ca_file, "http,https", config.limits};
  options.limits.max_body_bytes = config.max_installer_bytes;
  options.limits.deadline_s = config.installer_deadline_s;
  const std::filesystem::path download = folder / "download";
  auto response = http_get_to_file(update.entry.url, "application/octet-stream", options, download);
  if (!response) return std::move(response).take_error();
  if (!is_success(response->status)) {
    return make_error("Download request failed with status: " + status_text(response->status));
  }
  auto fd = open_own_file(download);
  if (!fd) return std::move(fd).take_error();
  if (auto verified = verify_download(config, update, fd->get(), download); !verified)
    return std::move(verified).take_error();
  if (config.install_kind == InstallKind::DebianPackage) {
    auto package = prepare_package(download, update.manifest.version.to_string());
    if (!package) return std::move(package).take_error();
    return Prepared{*package, UniqueFd()};
  }
  auto installer = prepare_installer(download);
  if (!installer) return std::move(installer).take_error();
  auto runnable = installer_descriptor(std::move(*fd), *installer);
  if (!runnable) return std::move(runnable).take_error();
  return Prepared{*installer, std::move(*runnable)};
}

}  // namespace

UpdaterConfig build_updater_config() {
  UpdaterConfig config;
  if (std::string_view(build::kUpdateEndpoint).size() > 0)
    config.endpoints.emplace_back(build::kUpdateEndpoint);
  config.pubkey = build::kUpdatePubkey;
  config.current_version = build::kVersion;
#if defined(__linux__)
  config.target.os = "linux";
  config.install_kind = install_kind_of(running_executable());
  config.target.installer_kind =
      config.install_kind == InstallKind::DebianPackage ? kDebianPackageKind : kLinuxInstallerKind;
#elif defined(_WIN32)
  config.target.os = "windows";
  config.target.installer_kind = kWindowsInstallerKind;
#endif
#if defined(__x86_64__)
  config.target.arch = "x86_64";
#elif defined(__aarch64__)
  config.target.arch = "aarch64";
#endif
  config.user_agent = std::string("kelvane-updater/") + build::kVersion;
  config.download_dir = app_cache_dir() / "updates";
  if (build::kDevBuild) {
    config.extra_ca_file = std::string_view(build::kExtraCaFile).empty()
                               ? (app_data_dir().parent_path() / "kelvane-devstack/tls/ca.pem").string()
                               : build::kExtraCaFile;
  }
  return config;
}

Result<std::optional<AvailableUpdate>> check_for_update(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return make_error("Updater does not have any endpoints set.");
  for (const std::string& endpoint : config.endpoints) {
    if (!is_https(endpoint)) {
      return make_error("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  auto current = parse_version(config.current_version);
  if (!current) return std::move(current).take_error();

  // Endpoints in order; the first that answers decides, else the last failure.
  std::optional<Error> last_error;
  for (const std::string& endpoint : config.endpoints) {
    auto fetched = fetch_manifest(endpoint, config);
    if (!fetched) {
      last_error = std::move(fetched).take_error();
      continue;
    }
    if (!fetched->has_value()) return std::optional<AvailableUpdate>();
    Manifest& manifest = **fetched;
    auto entry = pick_entry(manifest, target_keys(config.target));
    if (!entry) return std::move(entry).take_error();
    if (compare_versions(manifest.version, *current) <= 0) return std::optional<AvailableUpdate>();
    return std::optional<AvailableUpdate>(AvailableUpdate{std::move(manifest), std::move(*entry)});
  }
  return std::move(*last_error);
}

Reply update_available(const UpdaterConfig& config) {
  auto update = check_for_update(config);
  if (!update) return std::move(update).take_error();
  if (!update->has_value()) return Json(nullptr);
  return Json((*update)->manifest.version_text);
}

std::vector<std::string> installer_arguments(const std::vector<std::string>& app_args) {
  std::vector<std::string> args = {"/P", "/R", "/UPDATE", "/ARGS"};
  args.insert(args.end(), app_args.begin(), app_args.end());
  return args;
}

Reply run_update(const UpdaterConfig& config, const AppHandle& app) {
  auto checked = check_for_update(config);
  if (!checked) return std::move(checked).take_error();
  if (!checked->has_value()) return Json(nullptr);
  const AvailableUpdate& update = **checked;

  remove_old_install_folders(config.download_dir, kInstallFolderAge);
  auto folder = make_install_folder(config.download_dir);
  if (!folder) return std::move(folder).take_error();
  auto installer = fetch_installer(config, update, *folder);
  if (installer) {
    // A ready installer waits for the member to stop tracking.
    auto started = install_gate().when_open([&]() -> Status {
      Status status = config.install_kind == InstallKind::DebianPackage
                          ? open_with_system_installer(installer->path)
                          : start_detached(installer->fd.get(), installer->path, installer_arguments(app.args),
                                           *folder);
      if (status && app.exit_process) app.exit_process(0);
      return status;
    });
    if (started) return Json(nullptr);
    installer = std::move(started).take_error();
  }
  // Nothing was started: nothing of this attempt stays behind, not even the
  // downloads folder when this attempt made it (it is removed only if empty).
  std::error_code ignored;
  std::filesystem::remove_all(*folder, ignored);
  std::filesystem::remove(config.download_dir, ignored);
  return std::move(installer).take_error();
}

}  // namespace kelvane::update
