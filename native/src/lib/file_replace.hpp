// Replacing a file whole, crash-safely.
//
// The new content goes to a temporary file in the same folder, is flushed to
// disk, and is renamed over the target; then the folder itself is flushed so
// the rename survives a power cut. A crash at any instant leaves either the
// complete old file or the complete new one, never a mix; at worst a stray
// temporary file is left behind, which readers never look at.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/result.hpp"

namespace kelvane {

// Writes `content` to `target` as described above, creating the folder when
// missing. The error text is the failing system call's message.
Status replace_file(const std::filesystem::path& target, std::string_view content);

// Creates `dir` and its parents when missing.
Status ensure_dir(const std::filesystem::path& dir);

// Flushes a folder's entries (after a rename, create or unlink inside it).
Status sync_dir(const std::filesystem::path& dir);

}  // namespace kelvane
