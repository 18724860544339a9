// The `Block` record: one finished 10-minute block as the spool keeps it.
//
// The same strict rules decode a block wherever it comes from, the page's
// `block` argument or spool.json: the five integer fields take only JSON
// integers in the signed 64-bit range, a field given twice is an error (where
// the source can still tell), a missing required field is an error naming it,
// `seq` defaults to 0 and `gaps` to "", unknown keys are ignored, and
// `minutes` and `gaps` are kept as the text they are, never parsed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_args.hpp"
#include "lib/result.hpp"

namespace kelvane::spool {

// What a field accepts and what it becomes when absent.
enum class FieldKind : std::uint8_t { String, OptionalString, Bool, Int };

// The one list of the fields, in their one order: the order of the members,
// of the keys in the file and in every result. Each entry is
// X(name, kind, required); a field that is not required reads as null, 0 or
// "" (by kind) when absent. The struct, the Field enum, the table kFields,
// the field accessors and both writers are made from it.
#define KELVANE_BLOCK_FIELDS(X)          \
  X(local_id, String, true)              \
  X(id, String, true)                    \
  X(workspace_id, OptionalString, false) \
  X(user_id, OptionalString, false)      \
  X(started_at, String, true)            \
  X(focus, String, true)                 \
  X(active_app, OptionalString, false)   \
  X(is_manual, Bool, true)               \
  X(activity_pct, Int, true)             \
  X(mouse_pct, Int, true)                \
  X(keyboard_pct, Int, true)             \
  X(minutes, String, true)               \
  X(tracked_secs, Int, true)             \
  X(synced, Bool, true)                  \
  X(session_id, OptionalString, false)   \
  X(seq, Int, false)                     \
  X(gaps, String, false)                 \
  X(project_id, OptionalString, false)

template <FieldKind>
struct FieldType;
template <>
struct FieldType<FieldKind::String> {
  using type = std::string;
};
template <>
struct FieldType<FieldKind::OptionalString> {
  using type = std::optional<std::string>;
};
template <>
struct FieldType<FieldKind::Bool> {
  using type = bool;
};
template <>
struct FieldType<FieldKind::Int> {
  using type = std::int64_t;
};

struct Block {
#define KELVANE_BLOCK_MEMBER(name, kind, required) FieldType<FieldKind::kind>::type name{};
  KELVANE_BLOCK_FIELDS(KELVANE_BLOCK_MEMBER)
#undef KELVANE_BLOCK_MEMBER

  bool operator==(const Block&) const = default;
};

enum class Field : std::uint8_t {
#define KELVANE_BLOCK_ENUM(name, kind, required) name,
  KELVANE_BLOCK_FIELDS(KELVANE_BLOCK_ENUM)
#undef KELVANE_BLOCK_ENUM
};
#define KELVANE_BLOCK_COUNT(name, kind, required) +1
inline constexpr std::size_t kFieldCount = 0 KELVANE_BLOCK_FIELDS(KELVANE_BLOCK_COUNT);
#undef KELVANE_BLOCK_COUNT

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  bool required;  // false: absent means null, 0 or "" by kind
};

inline constexpr std::array<FieldInfo, kFieldCount> kFields = {{
#define KELVANE_BLOCK_INFO(name, kind, required) {#name, FieldKind::kind, required},
    KELVANE_BLOCK_FIELDS(KELVANE_BLOCK_INFO)
#undef KELVANE_BLOCK_INFO
}};

// The field a key names, if any.
std::optional<Field> field_by_name(std::string_view key);

// "missing field `focus`" / "duplicate field `seq`"
std::string missing_field_message(Field field);
std::string duplicate_field_message(Field field);

// Decodes a block from an already parsed JSON value (the bridge's argument).
Result<Block> block_from_json(const Json& value);

// The block as a JSON object with the 18 keys, optional fields as null.
Json block_to_json(const Block& block);

}  // namespace kelvane::spool

namespace kelvane {

// The bridge's `block` argument: same rules as the file.
template <>
struct ArgDecoder<spool::Block> {
  static Result<spool::Block> decode(const Json& value) { return spool::block_from_json(value); }
};

}  // namespace kelvane
