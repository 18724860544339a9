// The refresh-token entry in the Windows Credential Manager: one generic
// credential "refresh_token.com.kelvane.tracker" (the account name, a
// period, the service name), user name "refresh_token", persisted for the
// enterprise (it outlives the logon session and roams with the profile), the
// token as UTF-16 little-endian code units without a terminator.
//
// The Credential Manager holds at most 2,560 bytes of blob (wine enforces no
// limit, so it is checked here). The backend rotates the token and the old
// one is spent: a token too long to store must not leave the spent one for
// the next launch, so such a save removes the entry and fails, and the next
// launch asks the member to sign in.
#pragma once

#include <cstddef>

#include "credentials/refresh_token.hpp"

namespace kelvane::credentials {

inline constexpr const wchar_t* kCredentialTarget = L"refresh_token.com.kelvane.tracker";
inline constexpr const wchar_t* kCredentialUserName = L"refresh_token";
inline constexpr std::size_t kMaxCredentialBlobBytes = 2560;

class CredentialManagerStore final : public SecretStore {
 public:
  Status write(std::string_view secret) override;
  Result<std::optional<std::string>> read() override;
  Status erase() override;
};

}  // namespace kelvane::credentials
