#include "update/update.hpp"

#include <algorithm>
#include <cctype>

#include "kelvane/build_config.hpp"
#include "update/http.hpp"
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
  HttpOptions options{config.user_agent, config.extra_ca_file, "https"};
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

// The signature must be valid for the bytes, and a signed version must be the
// version the manifest offers (no replay of an older release).
Status verify_download(const UpdaterConfig& config, const AvailableUpdate& update, std::string_view bytes) {
  if (config.pubkey.empty()) return make_error("the updater has no release public key configured");
  auto key = minisign::decode_public_key(config.pubkey);
  if (!key) return make_error("the updater's release public key is not usable: " + key.error());
  auto signature = minisign::decode_signature(update.entry.signature);
  if (!signature) return make_error("the update's signature is not usable: " + signature.error());
  if (auto verified = minisign::verify(*key, *signature, bytes); !verified) {
    return make_error("the update's signature was rejected: " + verified.error());
  }
  if (auto signed_version = minisign::trusted_comment_field(signature->trusted_comment, "version")) {
    auto parsed = parse_version(*signed_version);
    if (!parsed || parsed->to_string() != update.manifest.version.to_string()) {
      return make_error("the update's signature is for version " + *signed_version +
                        ", not for the offered version " + update.manifest.version_text +
                        "; refusing to install it");
    }
  }
  return {};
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
  config.target.installer_kind = kLinuxInstallerKind;
#endif
#if defined(__x86_64__)
  config.target.arch = "x86_64";
#elif defined(__aarch64__)
  config.target.arch = "aarch64";
#endif
  config.user_agent = std::string("kelvane-updater/") + build::kVersion;
  if (build::kDevBuild) config.extra_ca_file = build::kExtraCaFile;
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

  // The download may come over plain HTTP too: its signature is what counts.
  HttpOptions options{config.user_agent, config.extra_ca_file, "http,https"};
  auto download = http_get(update.entry.url, "application/octet-stream", options);
  if (!download) return std::move(download).take_error();
  if (!is_success(download->status)) {
    return make_error("Download request failed with status: " + status_text(download->status));
  }

  if (auto verified = verify_download(config, update, download->body); !verified) {
    return std::move(verified).take_error();
  }

  auto installer = installer_from_payload(std::move(download->body));
  if (!installer) return std::move(installer).take_error();
  auto path = write_installer(*installer);
  if (!path) return std::move(path).take_error();
  if (auto started =
          start_detached(*path, installer_arguments(app.args), path->parent_path() / "installer.log");
      !started) {
    return std::move(started).take_error();
  }
  if (app.exit_process) app.exit_process(0);
  return Json(nullptr);
}

}  // namespace kelvane::update
