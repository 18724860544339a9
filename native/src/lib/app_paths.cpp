#include "lib/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "kelvane/build_config.hpp"

namespace kelvane {
namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return pw->pw_dir;
  // No shared fallback such as /tmp, where another user could make the folder
  // first: a relative path, which every user of these paths refuses.
  return {};
}

// XDG base directory rule: use the variable only when it holds an absolute path.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  const std::filesystem::path home = home_dir();
  return home.empty() ? std::filesystem::path(fallback_under_home) : home / fallback_under_home;
}

}  // namespace

std::filesystem::path app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share") / build::kAppId; }

std::filesystem::path app_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache") / build::kAppId; }

}  // namespace kelvane
