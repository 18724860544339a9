// What every fuzz target shares: the entry point libFuzzer calls (and the
// corpus replay calls in the unit tests), and a way to view its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kelvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut in two at its first line break: two texts from one input.
inline std::pair<std::string_view, std::string_view> split_line(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// A finding: ends the run the way a sanitizer would, so libFuzzer keeps the
// input and the replay fails.
[[noreturn]] void fail(const char* what);

}  // namespace kelvane::fuzz
