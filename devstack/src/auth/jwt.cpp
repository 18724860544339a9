#include "auth/jwt.hpp"

#include <sodium.h>

#include "lib/json_depth.hpp"

namespace devstack {

using nlohmann::json;

std::string base64url(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state st;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, mac);
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

std::string sha256_base64url(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base64url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string random_token(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return base64url(raw);
}

std::string sign_jwt(const json& payload, const std::string& secret) {
  // Keys of nlohmann::json objects are sorted, so equal claims give an equal
  // token: a refresh answered twice hands out the very same access token.
  std::string signing_input =
      base64url(json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." + base64url(payload.dump());
  return signing_input + "." + base64url(hmac_sha256(secret, signing_input));
}

std::optional<json> verify_jwt(std::string_view token, const std::string& secret) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  auto header_text = from_base64url(token.substr(0, first));
  auto payload_text = from_base64url(token.substr(first + 1, second - first - 1));
  auto signature = from_base64url(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) return std::nullopt;
  json header = kelvane::parse_json_within_depth<json>(*header_text);
  if (!header.is_object() || header.value("alg", "") != "HS256") return std::nullopt;
  std::string expected = hmac_sha256(secret, token.substr(0, second));
  if (signature->size() != expected.size() ||
      sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  json payload = kelvane::parse_json_within_depth<json>(*payload_text);
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

}  // namespace devstack
