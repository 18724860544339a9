#include "lib/file_replace.hpp"

#include <fcntl.h>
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

}  // namespace

Status ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("create " + dir.string() + ": " + ec.message());
  return {};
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
  if (::fchmod(fd, 0644) != 0) return fail(errno_error("chmod", tmp));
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
