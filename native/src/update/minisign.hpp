// Verification of minisign signatures (Ed25519, libsodium).
//
// A public-key file is an untrusted-comment line and a key line (base64 of
// the algorithm "Ed", an 8-byte key id and the 32-byte key). A signature file
// is an untrusted comment, the signature line (base64 of "Ed" or "ED", the key
// id and a 64-byte signature), a trusted comment, and the global signature
// over the signature bytes followed by the trusted comment. "Ed" signs the
// file itself; "ED" signs its BLAKE2b-512 hash (minisign's default since 0.10,
// so that large files need not be held twice). A signature counts only when
// the key ids match and both the file signature and the global signature
// verify: the trusted comment is as trustworthy as the file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace kelvane::update::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Legacy, Prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the little-endian number in upper-case
// hex, without leading zeros.
std::string key_id_hex(const KeyId& id);

// Parsers of the text formats (a final newline and CR-LF line ends accepted).
Result<PublicKey> parse_public_key(std::string_view file_text);
Result<Signature> parse_signature(std::string_view file_text);

// The forms the update configuration and the manifest carry: base64 of the
// whole file text.
Result<PublicKey> decode_public_key(std::string_view base64_of_file);
Result<Signature> decode_signature(std::string_view base64_of_file);

// Checks `data` against `signature` made by `key`: key id, file signature,
// global signature. The error text says which of them failed.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The same check for the file at `path`, read in pieces: a prehashed
// signature never needs the file in memory, a legacy one maps it.
Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& path);

// The same check for the open file `fd` from its start (`path` only names it
// in messages): what is verified is what this descriptor reads, whatever the
// name points at later.
Status verify_fd(const PublicKey& key, const Signature& signature, int fd, const std::filesystem::path& path);

// The value of a "name:value" field of a trusted comment (fields separated by
// tabs or spaces, as minisign writes "timestamp:…\tfile:…"); nullopt when the
// field is absent.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace kelvane::update::minisign
