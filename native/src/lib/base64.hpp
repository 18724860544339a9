// Standard base64 (RFC 4648, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

std::string base64_encode(std::string_view bytes);

// Strict decoding: answers nullopt for characters outside the alphabet, bad
// padding or a bad length. White space is not accepted.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelvane
