// HS256 JSON Web Tokens, as the backend's Auth service issues them, and the
// base64url and hashing helpers tokens need.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace devstack {

std::string sign_jwt(const nlohmann::json& payload, const std::string& secret);

// The payload of a token signed with `secret` (HS256 only); nullopt for a
// token that is malformed or not ours. Expiry is the caller's to check.
std::optional<nlohmann::json> verify_jwt(std::string_view token, const std::string& secret);

std::string base64url(std::string_view bytes);
std::optional<std::string> from_base64url(std::string_view text);
std::string hmac_sha256(std::string_view key, std::string_view message);
std::string sha256_base64url(std::string_view text);
std::string random_token(size_t bytes);

}  // namespace devstack
