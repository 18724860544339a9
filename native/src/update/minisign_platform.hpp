// What minisign verification needs of the platform: Ed25519 signatures,
// BLAKE2b-512 and reading the signed file. Linux: libsodium
// (minisign_sodium.cpp); Windows, which has no Ed25519 of its own:
// libgcrypt (minisign_gcrypt_win32.cpp). The text formats and the order of
// the checks are minisign.cpp's, shared by both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "lib/result.hpp"

namespace kelvane::update::minisign::platform {

using Blake2b512 = std::array<std::uint8_t, 64>;

// Whether the library could be initialised (once per process).
bool crypto_ready();

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature, const unsigned char* message, std::size_t size,
                    const std::array<std::uint8_t, 32>& key);

Blake2b512 blake2b512(const unsigned char* data, std::size_t size);

// A file open for reading (a C run-time descriptor on both platforms),
// closed with the object.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

Result<OpenFile> open_for_reading(const std::filesystem::path& path);

// The hash of what `fd` reads from its start, read in pieces: a prehashed
// signature never needs the file in memory. `path` only names it in errors.
Result<Blake2b512> blake2b512_of_fd(int fd, const std::filesystem::path& path);

// Hands `check` every byte `fd` reads from its start (mapped where the
// platform can) and answers its verdict, or the error that kept them from
// being read.
Status with_fd_bytes(int fd, const std::filesystem::path& path,
                     const std::function<Status(const unsigned char*, std::size_t)>& check);

}  // namespace kelvane::update::minisign::platform
