#include "lib/json_args.hpp"

namespace kelvane {

std::string cut_for_message(std::string_view text) {
  if (text.size() <= kQuotedTextMax) return std::string(text);
  std::size_t end = kQuotedTextMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + Json(cut_for_message(value.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

std::string invalid_type_message(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

Result<std::string> ArgDecoder<std::string>::decode(const Json& value) {
  if (!value.is_string()) return make_error(invalid_type_message(value, "a string"));
  return value.get<std::string>();
}

Result<std::vector<std::string>> ArgDecoder<std::vector<std::string>>::decode(const Json& value) {
  if (!value.is_array()) return make_error(invalid_type_message(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) return make_error(invalid_type_message(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::int64_t> ArgDecoder<std::int64_t>::decode(const Json& value) {
  // is_number_integer() is also true for unsigned values: look at those first,
  // or a value above the signed range would wrap around.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return make_error("invalid value: integer `" + value.dump() + "`, expected i64");
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return make_error(invalid_type_message(value, "i64"));
}

}  // namespace kelvane
