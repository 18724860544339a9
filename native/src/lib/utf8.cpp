#include "lib/utf8.hpp"

namespace kelvane::utf8 {
namespace {

unsigned char byte(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

bool continuation(std::string_view text, std::size_t i) {
  return i < text.size() && (byte(text, i) & 0xC0) == 0x80;
}

}  // namespace

std::size_t sequence_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const unsigned char b0 = byte(text, at);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(text, at + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!continuation(text, at + 1) || !continuation(text, at + 2)) return 0;
    const unsigned char b1 = byte(text, at + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // UTF-16 surrogates
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!continuation(text, at + 1) || !continuation(text, at + 2) || !continuation(text, at + 3)) return 0;
    const unsigned char b1 = byte(text, at + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode(std::string_view text, std::size_t at) {
  const unsigned char b0 = byte(text, at);
  switch (sequence_length(text, at)) {
    case 1: return b0;
    case 2: return (char32_t(b0 & 0x1F) << 6) | (byte(text, at + 1) & 0x3F);
    case 3:
      return (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(text, at + 1) & 0x3F) << 6) | (byte(text, at + 2) & 0x3F);
    case 4:
      return (char32_t(b0 & 0x07) << 18) | (char32_t(byte(text, at + 1) & 0x3F) << 12) |
             (char32_t(byte(text, at + 2) & 0x3F) << 6) | (byte(text, at + 3) & 0x3F);
    default: return 0xFFFD;
  }
}

std::size_t previous(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (byte(text, i) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace kelvane::utf8
