#include "credentials/refresh_token.hpp"

#include <glib.h>
#include <string.h>  // explicit_bzero

namespace kelvane::credentials {

void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

Status save_refresh_token(SecretStore& store, std::string_view token) { return store.write(token); }

namespace {

// UTF-8 text, allowing U+0000 (a stored token may hold it; it is a valid
// character, only C strings cannot carry it).
bool is_utf8_text(std::string_view s) {
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t nul = s.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? s.size() : nul;
    if (!g_utf8_validate(s.data() + start, static_cast<gssize>(end - start), nullptr)) return false;
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> load_refresh_token(SecretStore& store) {
  Result<std::optional<std::string>> stored = store.read();
  if (!stored || !stored->has_value()) return stored;
  if (!is_utf8_text(**stored)) {
    wipe(**stored);
    return make_error("the stored refresh token is not valid UTF-8 text");
  }
  return stored;
}

Status clear_refresh_token(SecretStore& store) { return store.erase(); }

}  // namespace kelvane::credentials
