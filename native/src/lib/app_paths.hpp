// Where the application keeps its per-user files.
#pragma once

#include <filesystem>

namespace kelvane {

// $XDG_DATA_HOME/com.kelvane.tracker, or ~/.local/share/com.kelvane.tracker
// when XDG_DATA_HOME is unset or not absolute. The folder may not exist yet:
// a missing folder is an empty state, not an error. Without any home folder
// the path is relative, and ensure_private_dir refuses it (never /tmp).
std::filesystem::path app_data_dir();

// $XDG_CACHE_HOME/com.kelvane.tracker (default ~/.cache/...).
std::filesystem::path app_cache_dir();

}  // namespace kelvane
