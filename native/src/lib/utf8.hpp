// UTF-8 rules the modules share, free of any platform library: the Windows
// build has no GLib. "Valid" is RFC 3629: shortest forms only, no surrogate
// code points, nothing above U+10FFFF; U+0000 is a valid character.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane::utf8 {

bool is_valid(std::string_view text);

// The length in bytes of the well-formed sequence starting at `text[at]`, or
// 0 when none starts there (or `at` is past the end).
std::size_t sequence_length(std::string_view text, std::size_t at);

// The code point of the sequence starting at `at` (valid text only).
char32_t decode(std::string_view text, std::size_t at);

// Where the sequence ending just before `end` starts (valid text, end > 0).
std::size_t previous(std::string_view text, std::size_t end);

}  // namespace kelvane::utf8
