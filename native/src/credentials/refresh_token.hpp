// The refresh-token store: the member's backend refresh token, kept in the
// desktop's credential vault across restarts so the tracker can sign in
// silently at launch.
//
// One secret, one entry. The token is opaque: it is stored and returned byte
// for byte, never trimmed or checked, except for the one limit the vault of
// the original platform sets (2560 bytes as UTF-16, i.e. 1280 UTF-16 code
// units), which is checked before anything is written so a refused token
// leaves the previous entry in place. There is no fallback: when the vault
// cannot be reached the commands fail, and the token is never written to a
// plain file. Error texts never carry the token.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace kelvane::credentials {

// The largest token, in UTF-16 code units (2560 bytes).
inline constexpr std::size_t kMaxTokenUtf16Units = 1280;

// Where the secret lives. The platform's vault implements it; tests use a
// fake. Texts of failures must not contain the secret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Creates or replaces the entry.
  virtual Status write(std::string_view secret) = 0;
  // The stored bytes, or nullopt when there is no entry.
  virtual Result<std::optional<std::string>> read() = 0;
  // Removes the entry; no entry is not an error.
  virtual Status erase() = 0;
};

// Number of UTF-16 code units of a UTF-8 text (characters beyond U+FFFF take
// two).
std::size_t utf16_length(std::string_view utf8);

Status save_refresh_token(SecretStore& store, std::string_view token);
// The stored token, nullopt when there is none; a stored value that is not
// UTF-8 text is an error.
Result<std::optional<std::string>> load_refresh_token(SecretStore& store);
Status clear_refresh_token(SecretStore& store);

// Overwrites a copy of the secret before its memory is given back.
void wipe(std::string& secret);

}  // namespace kelvane::credentials
