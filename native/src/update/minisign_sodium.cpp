// minisign's primitives on Linux: libsodium, and the signed file read with
// read(2) or mapped.
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "update/minisign_platform.hpp"

namespace kelvane::update::minisign::platform {
namespace {

static_assert(crypto_generichash_BYTES_MAX == 64, "minisign prehashes with BLAKE2b-512");

std::string system_error(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

bool crypto_ready() {
  // sodium_init is safe to call from several threads; < 0 means unusable.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature, const unsigned char* message, std::size_t size,
                    const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(signature.data(), message, size, key.data()) == 0;
}

Blake2b512 blake2b512(const unsigned char* data, std::size_t size) {
  Blake2b512 hash{};
  crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0);
  return hash;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(system_error("could not read", path));
  return OpenFile(fd);
}

Result<Blake2b512> blake2b512_of_fd(int fd, const std::filesystem::path& path) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return make_error(system_error("could not read", path));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(system_error("could not read", path));
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  Blake2b512 hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

Status with_fd_bytes(int fd, const std::filesystem::path& path,
                     const std::function<Status(const unsigned char*, std::size_t)>& check) {
  // Mapped rather than copied: an installer may be large.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(system_error("could not read", path));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return check(reinterpret_cast<const unsigned char*>(""), 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return make_error(system_error("could not read", path));
  Status verdict = check(static_cast<const unsigned char*>(map), size);
  ::munmap(map, size);
  return verdict;
}

}  // namespace kelvane::update::minisign::platform
