// How deep JSON from outside the process may nest, for every reader of it:
// the update manifest, the page's calls, spool.json and the shots' meta.json
// here, and devstack's request bodies, filters and tokens.
//
// The JSON library builds and copies a document by recursion, so a text of
// a few hundred kilobytes that opens 200,000 arrays exhausts the stack and
// ends the process. Nothing we read comes near the limit (a manifest or a
// block is three levels deep), so a text that passes it is refused with a
// clear error before any document is built.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::string_view kJsonTooDeepMessage = "JSON nested deeper than 64 levels";

namespace detail {

// Counts nesting while the library's own lexer walks the text, and stops it
// at the first container past the limit. Everything else is accepted: syntax
// errors are left to the real parse, which words them.
template <class BasicJson>
struct DepthProbe {
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  std::size_t max;
  std::size_t depth = 0;
  bool too_deep = false;

  bool open() {
    if (++depth <= max) return true;
    too_deep = true;
    return false;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
};

}  // namespace detail

// True when `text` opens more than `max` arrays and objects inside one
// another before anything else goes wrong with it.
template <class BasicJson>
bool json_nests_too_deep(std::string_view text, std::size_t max = kMaxJsonDepth) {
  detail::DepthProbe<BasicJson> probe{max};
  BasicJson::sax_parse(text, &probe, nlohmann::detail::input_format_t::json, /*strict=*/true);
  return probe.too_deep;
}

// BasicJson::parse(text, nullptr, false) within the depth limit: a discarded
// value for text that is not JSON or nests too deep (`too_deep` tells which).
template <class BasicJson>
BasicJson parse_json_within_depth(std::string_view text, bool* too_deep = nullptr) {
  const bool deep = json_nests_too_deep<BasicJson>(text);
  if (too_deep != nullptr) *too_deep = deep;
  if (deep) return BasicJson(BasicJson::value_t::discarded);
  return BasicJson::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace kelvane
