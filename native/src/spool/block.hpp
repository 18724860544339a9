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

struct Block {
  std::string local_id;
  std::string id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> user_id;
  std::string started_at;
  std::string focus;
  std::optional<std::string> active_app;
  bool is_manual = false;
  std::int64_t activity_pct = 0;
  std::int64_t mouse_pct = 0;
  std::int64_t keyboard_pct = 0;
  std::string minutes;
  std::int64_t tracked_secs = 0;
  bool synced = false;
  std::optional<std::string> session_id;
  std::int64_t seq = 0;
  std::string gaps;
  std::optional<std::string> project_id;

  bool operator==(const Block&) const = default;
};

// The fields in their one order: the order of the keys in the file and in
// every result.
enum class Field : std::uint8_t {
  local_id,
  id,
  workspace_id,
  user_id,
  started_at,
  focus,
  active_app,
  is_manual,
  activity_pct,
  mouse_pct,
  keyboard_pct,
  minutes,
  tracked_secs,
  synced,
  session_id,
  seq,
  gaps,
  project_id,
};
inline constexpr std::size_t kFieldCount = 18;

// What a field accepts and what it becomes when absent.
enum class FieldKind : std::uint8_t { String, OptionalString, Bool, Int };

struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  bool required;  // false: absent means null, 0 or "" by kind
};

extern const std::array<FieldInfo, kFieldCount> kFields;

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
