#include "credentials/credential_manager_win32.hpp"

#include <windows.h>
#include <wincred.h>

#include <cstring>
#include <string>

#include "kelvane/build_config.hpp"
#include "lib/win32_text.hpp"

namespace kelvane::credentials {
namespace {

void wipe(std::wstring& secret) {
  SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  secret.clear();
}

// The failure's kind in words, with the code; never the secret.
Error failure(const char* what, DWORD code) {
  if (code == ERROR_NO_SUCH_LOGON_SESSION) {
    return make_error(std::string(what) + ": no access to the Windows Credential Manager in this logon session (" +
                      std::to_string(code) + ")");
  }
  return make_error(std::string(what) + ": " + win32::error_text(code));
}

}  // namespace

Status CredentialManagerStore::write(std::string_view secret) {
  std::wstring units = win32::widen(secret);
  const std::size_t bytes = units.size() * sizeof(wchar_t);
  if (bytes > kMaxCredentialBlobBytes) {
    wipe(units);
    Status erased = erase();
    return make_error("the refresh token is too long for the Windows Credential Manager (" + std::to_string(bytes) +
                      " bytes as UTF-16, at most " + std::to_string(kMaxCredentialBlobBytes) + ")" +
                      (erased ? "; the stored one was removed" : "; the stored one could not be removed: " +
                                                                     erased.error()));
  }
  // wchar_t is UTF-16 little-endian on Windows: the code units are the blob.
  std::wstring comment = win32::widen(std::string("Kelvane Tracker refresh-token store ") + build::kVersion);
  std::wstring alias;
  CREDENTIALW credential{};
  credential.Flags = 0;
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(kCredentialTarget);
  credential.Comment = comment.data();
  credential.CredentialBlobSize = static_cast<DWORD>(bytes);
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(units.data());
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  credential.AttributeCount = 0;
  credential.Attributes = nullptr;
  credential.TargetAlias = alias.data();
  credential.UserName = const_cast<wchar_t*>(kCredentialUserName);
  const BOOL written = CredWriteW(&credential, 0);
  const DWORD code = GetLastError();
  wipe(units);
  if (!written) return failure("store the refresh token", code);
  return {};
}

Result<std::optional<std::string>> CredentialManagerStore::read() {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(kCredentialTarget, CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
    return failure("read the refresh token", code);
  }
  const DWORD bytes = credential->CredentialBlobSize;
  Result<std::optional<std::string>> out = std::optional<std::string>();
  if (bytes % 2 != 0) {
    out = make_error("the stored refresh token is not UTF-16 text (" + std::to_string(bytes) + " bytes)");
  } else {
    std::wstring units(bytes / 2, L'\0');
    if (bytes > 0) std::memcpy(units.data(), credential->CredentialBlob, bytes);
    std::optional<std::string> text = win32::narrow(units);
    wipe(units);
    if (text) {
      out = std::move(text);
    } else {
      out = make_error("the stored refresh token is not valid UTF-16 text");
    }
  }
  if (bytes > 0 && credential->CredentialBlob != nullptr) SecureZeroMemory(credential->CredentialBlob, bytes);
  CredFree(credential);
  return out;
}

Status CredentialManagerStore::erase() {
  if (CredDeleteW(kCredentialTarget, CRED_TYPE_GENERIC, 0)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return {};
  return failure("remove the refresh token", code);
}

SecretStore& platform_store() {
  static CredentialManagerStore store;
  return store;
}

}  // namespace kelvane::credentials
