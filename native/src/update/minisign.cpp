#include "update/minisign.hpp"

#include <cstring>
#include <vector>

#include "lib/base64.hpp"
#include "update/minisign_platform.hpp"

namespace kelvane::update::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines, dropping one final newline and any CR before a LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 7; i >= 0; --i) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 0xF];
  }
  // minisign prints the number without leading zeros.
  std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return make_error("not a minisign public key: expected an untrusted comment and a key line");
  }
  auto raw = base64_decode(trim(lines[1]));
  if (!raw) return make_error("not a minisign public key: the key line is not valid base64");
  if (raw->size() != 2 + 8 + 32) return make_error("not a minisign public key: the key has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return make_error("unsupported minisign key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return make_error(
        "not a minisign signature: expected an untrusted comment, a signature, a trusted comment and a "
        "global "
        "signature");
  }
  auto raw = base64_decode(trim(lines[1]));
  if (!raw) return make_error("not a minisign signature: the signature line is not valid base64");
  if (raw->size() != 2 + 8 + 64)
    return make_error("not a minisign signature: the signature has the wrong length");
  Signature sig;
  if (raw->compare(0, 2, "Ed") == 0) {
    sig.algorithm = Algorithm::Legacy;
  } else if (raw->compare(0, 2, "ED") == 0) {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return make_error("unsupported minisign signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global) return make_error("not a minisign signature: the global signature is not valid base64");
  if (global->size() != 64)
    return make_error("not a minisign signature: the global signature has the wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
  auto text = base64_decode(trim(base64_of_file));
  if (!text) return make_error("not a minisign public key: the value is not valid base64");
  return parse_public_key(*text);
}

Result<Signature> decode_signature(std::string_view base64_of_file) {
  auto text = base64_decode(trim(base64_of_file));
  if (!text) return make_error("not a minisign signature: the value is not valid base64");
  return parse_signature(*text);
}

namespace {

Status check_key_id(const PublicKey& key, const Signature& signature) {
  if (!platform::crypto_ready()) return make_error("the signature library could not be initialised");
  if (key.key_id != signature.key_id) {
    return make_error("the signature was made with a different key (key id " + key_id_hex(signature.key_id) +
                      ", expected " + key_id_hex(key.key_id) + ")");
  }
  return {};
}

Status check_file_signature(const PublicKey& key, const Signature& signature, const unsigned char* message,
                            std::size_t size) {
  if (!platform::ed25519_verify(signature.signature, message, size, key.key)) {
    return make_error("the signature does not match the downloaded file");
  }
  return {};
}

Status check_global_signature(const PublicKey& key, const Signature& signature) {
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (!platform::ed25519_verify(signature.global_signature,
                                reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                key.key)) {
    return make_error("the signature's trusted comment was not signed by the release key");
  }
  return {};
}

}  // namespace

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (Status ok = check_key_id(key, signature); !ok) return ok;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  Status matched;
  if (signature.algorithm == Algorithm::Prehashed) {
    const platform::Blake2b512 hash = platform::blake2b512(bytes, data.size());
    matched = check_file_signature(key, signature, hash.data(), hash.size());
  } else {
    matched = check_file_signature(key, signature, bytes, data.size());
  }
  if (!matched) return matched;
  return check_global_signature(key, signature);
}

Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& path) {
  Result<platform::OpenFile> file = platform::open_for_reading(path);
  if (!file) return std::move(file).take_error();
  return verify_fd(key, signature, file->fd(), path);
}

Status verify_fd(const PublicKey& key, const Signature& signature, int fd, const std::filesystem::path& path) {
  if (Status ok = check_key_id(key, signature); !ok) return ok;
  Status matched;
  if (signature.algorithm == Algorithm::Prehashed) {
    Result<platform::Blake2b512> hash = platform::blake2b512_of_fd(fd, path);
    if (!hash) return std::move(hash).take_error();
    matched = check_file_signature(key, signature, hash->data(), hash->size());
  } else {
    // The legacy form signs the file itself.
    matched = platform::with_fd_bytes(fd, path, [&](const unsigned char* bytes, std::size_t size) {
      return check_file_signature(key, signature, bytes, size);
    });
  }
  if (!matched) return matched;
  return check_global_signature(key, signature);
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  std::size_t start = 0;
  while (start <= comment.size()) {
    std::size_t end = comment.find_first_of(" \t", start);
    std::string_view field =
        comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace kelvane::update::minisign
