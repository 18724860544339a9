// The refresh-token store: the member's backend refresh token, kept in the
// desktop's credential vault across restarts so the tracker can sign in
// silently at launch.
//
// One secret, one entry. The token is opaque: it is stored and returned byte
// for byte, never trimmed, checked or limited in length. The backend rotates
// the token at every refresh and the old one is spent: a token the vault
// refused would leave the spent one for the next launch, so whatever the
// backend issues is stored (the Secret Service sets no length limit of its
// own). There is no fallback: when the vault cannot be reached the commands
// fail, and the token is never written to a plain file. Error texts never
// carry the token.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace kelvane::credentials {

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

// The desktop's own vault (secret_service.cpp on Linux,
// credential_manager_win32.cpp on Windows).
SecretStore& platform_store();

Status save_refresh_token(SecretStore& store, std::string_view token);
// The stored token, nullopt when there is none; a stored value that is not
// UTF-8 text is an error.
Result<std::optional<std::string>> load_refresh_token(SecretStore& store);
Status clear_refresh_token(SecretStore& store);

// Overwrites a copy of the secret before its memory is given back.
void wipe(std::string& secret);

}  // namespace kelvane::credentials
