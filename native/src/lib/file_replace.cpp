#include "lib/file_replace.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace kelvane {
namespace {

Error errno_error(const char* what, const std::filesystem::path& path) {
  return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

Status write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// A group of the member's own: the user-private group many systems give each
// account (same name as the user, nobody else in it). A folder only that
// group may write is still the member's alone.
bool own_private_group(gid_t gid) {
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(gid);
  if (pw == nullptr || gr == nullptr || pw->pw_gid != gid || pw->pw_name == nullptr) return false;
  if (std::string_view(gr->gr_name) != pw->pw_name) return false;
  return gr->gr_mem == nullptr || gr->gr_mem[0] == nullptr ||
         (gr->gr_mem[1] == nullptr && std::string_view(gr->gr_mem[0]) == pw->pw_name);
}

bool writable_by_others(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !own_private_group(st.st_gid);
}

Error refused(const std::filesystem::path& dir, const std::string& why) {
  return make_error("refusing to use the folder " + dir.string() + ": " + why +
                    "; another user could read or replace what the tracker keeps there");
}

// The folders above `dir` must not let anyone but the member (or the system)
// move `dir` away and put another in its place: each is owned by the member
// or root, and one that others may write is sticky (as /tmp is). Checked
// from the deepest one that exists, before anything is made below it.
Status check_ancestors(const std::filesystem::path& dir) {
  std::filesystem::path existing = dir.parent_path();
  struct stat probe {};
  while (::lstat(existing.c_str(), &probe) != 0 && existing != existing.parent_path())
    existing = existing.parent_path();
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(existing, ec);
  if (ec) return make_error("resolve " + existing.string() + ": " + ec.message());
  for (std::filesystem::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno_error("stat", p);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return refused(dir, p.string() + " belongs to another user");
    if (writable_by_others(st) && (st.st_mode & S_ISVTX) == 0)
      return refused(dir, "other users may write " + p.string());
    if (p == p.parent_path()) break;
  }
  return {};
}

}  // namespace

Status ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parents first, then this folder; each one made here gets 0700 whatever
  // the umask would allow.
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = ensure_dir(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("create " + dir.string() + ": " + std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return make_error("create " + dir.string() + ": " +
                      std::make_error_code(std::errc::not_a_directory).message());
  }
  return {};
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  // A relative path would land wherever the process happens to run.
  if (!dir.is_absolute()) {
    return make_error("refusing to use the folder \"" + dir.string() +
                      "\": no home folder is known (set HOME, or XDG_DATA_HOME and XDG_CACHE_HOME)");
  }
  if (auto safe = check_ancestors(dir); !safe) return safe;
  if (auto made = ensure_dir(dir); !made) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_error("stat", dir);
  if (!S_ISDIR(st.st_mode)) return refused(dir, "it is a link or not a folder");
  // A folder someone else made first, or one others can write, may already
  // hold their files: it is never used, only reported.
  if (st.st_uid != ::geteuid()) return refused(dir, "it belongs to another user");
  if (writable_by_others(st)) return refused(dir, "other users may write it");
  // Only readable by others (as older versions left folders): made private.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errno_error("chmod", dir);
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_error("open", path);
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errno_error("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Result<std::optional<std::string>> text = read_file_if_exists(path);
  if (!text) return std::move(text).take_error();
  if (!text->has_value()) {
    errno = ENOENT;
    return errno_error("open", path);
  }
  return std::move(**text);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  // Never through a link, and never stuck on a FIFO put in its place.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errno_error("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return make_error("lock " + path.string() + ": not a file of this user's");
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = errno_error("lock", path);
    ::close(fd);
    return e;
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  // replace_file's temporaries: "." + name + "." + six characters.
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(target.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

Status sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error("open", dir);
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return errno_error("fsync", dir);
  }
  return {};
}

Status replace_file(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  if (auto made = ensure_dir(dir); !made) return made;

  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errno_error("create temporary file in", dir);
  const std::filesystem::path tmp = tmpl;

  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno_error("chmod", tmp));
  if (auto w = write_all(fd, content, tmp); !w) return fail(std::move(w).take_error());
  if (::fsync(fd) != 0) return fail(errno_error("fsync", tmp));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return errno_error("close", tmp);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = errno_error("rename", target);
    ::unlink(tmp.c_str());
    return e;
  }
  return sync_dir(dir);
}

}  // namespace kelvane
