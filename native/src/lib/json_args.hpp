// Typed decoding of command arguments from the page's JSON object. Each decoder
// answers the value or the decoder's message, which names the value found and
// the type expected ("invalid type: string \"a\", expected a sequence"). The
// dispatcher wraps that message with the argument key and the command name.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace kelvane {

// Ordered: a reply keeps its fields in the order the command wrote them
// ({"mouse","key","any"}, a Block in its declared field order).
using Json = nlohmann::ordered_json;

// How a decoder names a JSON value it did not expect: `string "abc"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`,
// `sequence`.
std::string describe_json_value(const Json& value);

// Outside text quoted in an error message: whole up to kQuotedTextMax bytes,
// else cut there (never inside a UTF-8 sequence) and marked with "…", so a
// hostile value of megabytes never travels on in a message.
inline constexpr std::size_t kQuotedTextMax = 80;
std::string cut_for_message(std::string_view text);

// "invalid type: {found}, expected {expected}"
std::string invalid_type_message(const Json& found, std::string_view expected);

// A command argument type. Specialise ArgDecoder<T> next to T to make it
// usable as a command parameter.
template <class T>
struct ArgDecoder;

template <>
struct ArgDecoder<std::string> {
  static Result<std::string> decode(const Json& value);
};

template <>
struct ArgDecoder<std::vector<std::string>> {
  static Result<std::vector<std::string>> decode(const Json& value);
};

template <>
struct ArgDecoder<std::int64_t> {
  static Result<std::int64_t> decode(const Json& value);
};

template <>
struct ArgDecoder<Json> {
  static Result<Json> decode(const Json& value) { return value; }
};

}  // namespace kelvane
