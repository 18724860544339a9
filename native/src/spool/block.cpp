#include "spool/block.hpp"

#include <type_traits>

#include "spool/block_fields.hpp"

namespace kelvane::spool {

std::optional<Field> field_by_name(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].name == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::string missing_field_message(Field field) {
  return "missing field `" + std::string(kFields[static_cast<std::size_t>(field)].name) + "`";
}

std::string duplicate_field_message(Field field) {
  return "duplicate field `" + std::string(kFields[static_cast<std::size_t>(field)].name) + "`";
}

namespace {

// The member that holds `f` when it is of type T, else nullptr.
template <class T>
T* slot(Block& b, Field f) {
  switch (f) {
#define KELVANE_BLOCK_SLOT(name, kind, required)              \
  case Field::name:                                           \
    if constexpr (std::is_same_v<T, decltype(Block::name)>) { \
      return &b.name;                                         \
    } else {                                                  \
      return nullptr;                                         \
    }
    KELVANE_BLOCK_FIELDS(KELVANE_BLOCK_SLOT)
#undef KELVANE_BLOCK_SLOT
  }
  return nullptr;
}

Json field_json(const std::string& s) { return Json(s); }
Json field_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json field_json(bool v) { return Json(v); }
Json field_json(std::int64_t v) { return Json(v); }

}  // namespace

std::string* string_slot(Block& b, Field f) { return slot<std::string>(b, f); }
std::optional<std::string>* optional_slot(Block& b, Field f) {
  return slot<std::optional<std::string>>(b, f);
}
bool* bool_slot(Block& b, Field f) { return slot<bool>(b, f); }
std::int64_t* int_slot(Block& b, Field f) { return slot<std::int64_t>(b, f); }

std::optional<Field> first_missing(std::uint32_t seen_mask) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].required && (seen_mask & (1u << i)) == 0) return static_cast<Field>(i);
  }
  return std::nullopt;
}

namespace {

// One field from an already parsed JSON value; the messages name the value
// found and the type expected, as the file reader's do.
Status set_from_json(Block& b, Field f, const Json& v) {
  switch (kFields[static_cast<std::size_t>(f)].kind) {
    case FieldKind::String:
      if (!v.is_string()) return make_error(invalid_type_message(v, "a string"));
      *string_slot(b, f) = v.get<std::string>();
      return {};
    case FieldKind::OptionalString:
      if (v.is_null()) {
        optional_slot(b, f)->reset();
        return {};
      }
      if (!v.is_string()) return make_error(invalid_type_message(v, "a string"));
      *optional_slot(b, f) = v.get<std::string>();
      return {};
    case FieldKind::Bool:
      if (!v.is_boolean()) return make_error(invalid_type_message(v, "a boolean"));
      *bool_slot(b, f) = v.get<bool>();
      return {};
    case FieldKind::Int: {
      Result<std::int64_t> n = ArgDecoder<std::int64_t>::decode(v);
      if (!n) return std::move(n).take_error();
      *int_slot(b, f) = *n;
      return {};
    }
  }
  return {};
}

}  // namespace

Result<Block> block_from_json(const Json& value) {
  if (!value.is_object()) return make_error(invalid_type_message(value, "struct Block"));
  Block block;
  std::uint32_t seen = 0;
  // A parsed object has already merged keys given twice; every key it holds
  // is checked, in its own order, before the missing ones are looked for.
  for (const auto& [key, v] : value.items()) {
    std::optional<Field> f = field_by_name(key);
    if (!f) continue;
    if (Status s = set_from_json(block, *f, v); !s) return std::move(s).take_error();
    seen |= 1u << static_cast<std::size_t>(*f);
  }
  if (std::optional<Field> missing = first_missing(seen)) return make_error(missing_field_message(*missing));
  return block;
}

Json block_to_json(const Block& b) {
  Json out = Json::object();
#define KELVANE_BLOCK_TO_JSON(name, kind, required) out[#name] = field_json(b.name);
  KELVANE_BLOCK_FIELDS(KELVANE_BLOCK_TO_JSON)
#undef KELVANE_BLOCK_TO_JSON
  return out;
}

}  // namespace kelvane::spool
