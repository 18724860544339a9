#include "input/text.hpp"

#include "lib/utf8.hpp"

namespace kelvane::input {

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_white_space(utf8::decode(text, begin))) begin += utf8::sequence_length(text, begin);
  while (end > begin) {
    const std::size_t last = utf8::previous(text, end);
    if (!is_white_space(utf8::decode(text, last))) break;
    end = last;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at < text.size(); ++i) {
    const std::size_t n = utf8::sequence_length(text, at);
    at += n == 0 ? 1 : n;
  }
  return text.substr(0, at);
}

std::optional<std::string> normalize_app_name(std::string_view raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view name = trim_white_space(raw);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  if (name.empty()) return std::nullopt;
  return std::string(first_characters(name, kMaxAppNameChars));
}

}  // namespace kelvane::input
