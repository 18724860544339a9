// Replacing a file whole on Windows: a temporary file in the same folder,
// written and flushed, then MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH),
// which replaces the target in one step and returns only once the rename is
// on disk. Our own readers open files sharing read, write and delete, so they
// never make a writer's rename fail.
#include <io.h>
#include <windows.h>

#include <random>
#include <string>
#include <system_error>

#include "lib/file_replace.hpp"
#include "lib/win32_text.hpp"

namespace kelvane {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error last_error(const char* what, const std::filesystem::path& path) {
  return make_error(win32::last_error(what, path.wstring()));
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

std::wstring random_suffix() {
  static constexpr wchar_t kChars[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, 61);
  std::wstring suffix;
  for (int i = 0; i < 6; ++i) suffix += kChars[pick(device)];
  return suffix;
}

// A virus scanner or the search indexer may hold the target for a moment
// without sharing delete: such a rename fails with 5 or 32, and is tried
// again a few times before it counts as failed.
bool transient(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION; }

}  // namespace

Status ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = ensure_dir(parent); !made) return made;
  }
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return last_error("create", dir);
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    SetLastError(ERROR_DIRECTORY);
    return last_error("create", dir);
  }
  return {};
}

// The roaming application-data folder is the member's own (its ACL admits
// the member, SYSTEM and administrators); folders made in it inherit that.
// A relative path (no profile folder known) is refused, as on Linux.
Status ensure_private_dir(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) {
    return make_error("refusing the data folder " + win32::path_text(dir.wstring()) + ": not an absolute path");
  }
  return ensure_dir(dir);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    SetLastError(code);
    return last_error("open", path);
  }
  std::string text;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.h, &size) && size.QuadPart > 0) text.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buf, sizeof buf, &n, nullptr)) return last_error("read", path);
    if (n == 0) break;
    text.append(buf, n);
  }
  return std::optional<std::string>(std::move(text));
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Result<std::optional<std::string>> text = read_file_if_exists(path);
  if (!text) return std::move(text).take_error();
  if (!text->has_value()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return last_error("open", path);
  }
  return std::move(**text);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  Handle file{CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return last_error("open", path);
  OVERLAPPED whole{};
  if (!LockFileEx(file.h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return last_error("lock", path);
  // Kept as a C run-time descriptor: closing it closes the handle, which
  // releases the lock, as closing the descriptor does on Linux.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.h), 0);
  if (fd < 0) return last_error("lock", path);
  file.release();
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) _close(fd_);
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  // replace_file's temporaries: "." + name + "." + six characters.
  const std::wstring prefix = L"." + target.filename().wstring() + L".";
  std::error_code ec;
  std::filesystem::directory_iterator it(target.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::wstring name = it->path().filename().wstring();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH has put the folder's entry on disk
// already; Windows has no flush of a folder of its own.
Status sync_dir(const std::filesystem::path&) { return {}; }

Status replace_file(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  if (auto made = ensure_dir(dir); !made) return made;

  std::filesystem::path tmp;
  Handle file;
  for (int attempt = 0; attempt < 16 && file.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = dir / (L"." + target.filename().wstring() + L"." + random_suffix());
    file.h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file.h == INVALID_HANDLE_VALUE) return last_error("create temporary file in", dir);

  auto fail = [&](Error e) -> Status {
    CloseHandle(file.release());
    DeleteFileW(tmp.c_str());
    return e;
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file.h, p, chunk, &written, nullptr)) return fail(last_error("write", tmp));
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(file.h)) return fail(last_error("flush", tmp));
  if (!CloseHandle(file.release())) {
    Error e = last_error("close", tmp);
    DeleteFileW(tmp.c_str());
    return e;
  }
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    if (!transient(code) || attempt == 4) {
      SetLastError(code);
      Error e = last_error("rename", target);
      DeleteFileW(tmp.c_str());
      return e;
    }
    Sleep(20);
  }
}

}  // namespace kelvane
