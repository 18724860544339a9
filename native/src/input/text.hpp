// Small text rules shared by the foreground-application and device queries.
// Texts are UTF-8; "characters" are Unicode scalar values, never bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::input {

// Whether `text` is valid UTF-8 (NUL characters included).
bool is_valid_utf8(std::string_view text);

// `text` without Unicode White_Space at either end. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The first `count` characters of valid UTF-8 `text`.
std::string_view first_characters(std::string_view text, std::size_t count);

// Longest application name handed to the page, in characters.
inline constexpr std::size_t kMaxAppNameChars = 60;

// Turns an application's raw name into the foreground-application text:
// white space trimmed from both ends, then every trailing ".exe" removed
// (exact lower case only), nothing left → no name, else at most the first 60
// characters. Text that is not valid UTF-8 has no name.
std::optional<std::string> normalize_app_name(std::string_view raw);

}  // namespace kelvane::input
