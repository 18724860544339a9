// The per-user folders on Windows: the roaming application-data known folder
// (asked for with default flags for the current user) joined with the
// application id; the cache goes to the local, non-roaming one.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "kelvane/build_config.hpp"
#include "lib/app_paths.hpp"

namespace kelvane {
namespace {

std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) folder = path;
  CoTaskMemFree(path);
  // Without a profile folder (a service account gone wrong) the temporary
  // folder keeps the tracker working rather than writing beside the program.
  if (folder.empty()) {
    wchar_t temp[MAX_PATH + 1];
    if (DWORD n = GetTempPathW(MAX_PATH + 1, temp); n > 0 && n <= MAX_PATH) folder = std::wstring(temp, n);
  }
  return folder;
}

std::filesystem::path app_folder(REFKNOWNFOLDERID id) {
  return known_folder(id) / std::filesystem::path(build::kAppId);
}

}  // namespace

std::filesystem::path app_data_dir() { return app_folder(FOLDERID_RoamingAppData); }

std::filesystem::path app_cache_dir() { return app_folder(FOLDERID_LocalAppData); }

}  // namespace kelvane
