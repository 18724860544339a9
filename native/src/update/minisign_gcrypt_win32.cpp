// minisign's primitives on Windows: libgcrypt (Debian's mingw build, linked
// statically), and the signed file read through the Win32 file helpers.
#include <fcntl.h>
#include <gcrypt.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/win32_text.hpp"
#include "update/minisign_platform.hpp"

namespace kelvane::update::minisign::platform {
namespace {

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

}  // namespace

bool crypto_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    // Public keys and hashes only: no secret ever lives in its memory.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature, const unsigned char* message, std::size_t size,
                    const std::array<std::uint8_t, 32>& key) {
  if (!crypto_ready()) return false;
  Sexp public_key, sig, data;
  if (gcry_sexp_build(&public_key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0 ||
      gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0 ||
      gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))", static_cast<int>(size),
                      size == 0 ? reinterpret_cast<const unsigned char*>("") : message) != 0) {
    return false;
  }
  return gcry_pk_verify(sig.s, data.s, public_key.s) == 0;
}

namespace {

class Hash {
 public:
  Hash() { ok_ = crypto_ready() && gcry_md_open(&h_, GCRY_MD_BLAKE2B_512, 0) == 0; }
  ~Hash() {
    if (ok_) gcry_md_close(h_);
  }
  bool ok() const { return ok_; }
  void write(const void* data, std::size_t size) { gcry_md_write(h_, data, size); }
  Blake2b512 read() {
    Blake2b512 out{};
    std::memcpy(out.data(), gcry_md_read(h_, GCRY_MD_BLAKE2B_512), out.size());
    return out;
  }

 private:
  gcry_md_hd_t h_ = nullptr;
  bool ok_ = false;
};

}  // namespace

Blake2b512 blake2b512(const unsigned char* data, std::size_t size) {
  Hash hash;
  if (!hash.ok()) return {};
  hash.write(data, size);
  return hash.read();
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) _close(fd_);
}

Result<OpenFile> open_for_reading(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return make_error(win32::last_error("could not read", path.wstring()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return make_error("could not read " + win32::path_text(path.wstring()));
  }
  return OpenFile(fd);
}

Result<Blake2b512> blake2b512_of_fd(int fd, const std::filesystem::path& path) {
  Hash hash;
  if (!hash.ok()) return make_error("the signature library could not be initialised");
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER start{};
  if (file == INVALID_HANDLE_VALUE || !SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    return make_error(win32::last_error("could not read", path.wstring()));
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      return make_error(win32::last_error("could not read", path.wstring()));
    }
    if (n == 0) break;
    hash.write(buffer.data(), n);
  }
  return hash.read();
}

Status with_fd_bytes(int fd, const std::filesystem::path& path,
                     const std::function<Status(const unsigned char*, std::size_t)>& check) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER start{};
  if (file == INVALID_HANDLE_VALUE || !SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    return make_error(win32::last_error("could not read", path.wstring()));
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      return make_error(win32::last_error("could not read", path.wstring()));
    }
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return check(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace kelvane::update::minisign::platform
