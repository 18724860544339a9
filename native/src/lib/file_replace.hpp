// Replacing a file whole, crash-safely.
//
// The new content goes to a temporary file in the same folder, is flushed to
// disk, and is renamed over the target; then the folder itself is flushed so
// the rename survives a power cut. A crash at any instant leaves either the
// complete old file or the complete new one, never a mix; at worst a stray
// temporary file is left behind, which readers never look at and a writer
// holding the file's lock sweeps away.
//
// Everything the tracker keeps is the member's alone (screenshots of the whole
// desktop among it): files are written 0600 and folders made 0700.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.hpp"

namespace kelvane {

// Writes `content` to `target` as described above (mode 0600), creating the
// folder when missing. The error text is the failing system call's message.
Status replace_file(const std::filesystem::path& target, std::string_view content);

// The whole content of `path`; the error names the failing call and the path.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// The same, with nullopt for a file that does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Creates `dir` and its missing parents, each new folder 0700.
Status ensure_dir(const std::filesystem::path& dir);

// ensure_dir, then the folder must be the member's alone: a real folder (not
// a link) owned by the member that nobody else may write, below folders that
// only the member or the system may change (or sticky ones, like /tmp).
// Anything else is refused with a message that says why, never used: another
// user who made the folder first could swap what the tracker keeps or starts
// there. A folder of the member's that others may only read (as older
// versions left them) is made 0700. A relative path (no home folder known)
// is refused too.
Status ensure_private_dir(const std::filesystem::path& dir);

// An exclusive lock shared by every process of the member, held while the
// object lives: taken around a read-modify-write of a file, so that two
// writers (the tracker and kelvane-invoke, or two instances) never lose each
// other's changes. The lock file is `path`, created 0600 when missing; it is
// never opened through a link or waited on as a FIFO, and must be the
// member's own regular file.
class FileLock {
 public:
  static Result<FileLock> acquire(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes the temporaries that replace_file left beside `target` when a
// process died mid-write. Call it only while holding the lock every writer
// of `target` takes, so no write in progress is touched.
void remove_stale_temporaries(const std::filesystem::path& target);

// Flushes a folder's entries (after a rename, create or unlink inside it).
Status sync_dir(const std::filesystem::path& dir);

}  // namespace kelvane
