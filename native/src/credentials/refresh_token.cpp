#include "credentials/refresh_token.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <string.h>  // explicit_bzero
#endif

#include "lib/utf8.hpp"

namespace kelvane::credentials {

void wipe(std::string& secret) {
#if defined(_WIN32)
  SecureZeroMemory(secret.data(), secret.size());
#else
  explicit_bzero(secret.data(), secret.size());
#endif
  secret.clear();
}

Status save_refresh_token(SecretStore& store, std::string_view token) { return store.write(token); }

Result<std::optional<std::string>> load_refresh_token(SecretStore& store) {
  Result<std::optional<std::string>> stored = store.read();
  if (!stored || !stored->has_value()) return stored;
  if (!utf8::is_valid(**stored)) {
    wipe(**stored);
    return make_error("the stored refresh token is not valid UTF-8 text");
  }
  return stored;
}

Status clear_refresh_token(SecretStore& store) { return store.erase(); }

}  // namespace kelvane::credentials
