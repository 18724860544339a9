#include "input/text.hpp"

#include <glib.h>

namespace kelvane::input {

namespace {

// The Unicode White_Space property.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // GLib refuses NUL inside a length-bounded text, though U+0000 is valid
  // UTF-8: check the pieces between NULs instead.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nul = text.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? text.size() : nul;
    if (!g_utf8_validate_len(text.data() + start, end - start, nullptr)) return false;
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr) last = begin;
    if (!is_white_space(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < count && p < end; ++i) p = g_utf8_next_char(p);
  return text.substr(0, static_cast<std::size_t>(p - text.data()));
}

std::optional<std::string> normalize_app_name(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view name = trim_white_space(raw);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  if (name.empty()) return std::nullopt;
  return std::string(first_characters(name, kMaxAppNameChars));
}

}  // namespace kelvane::input
