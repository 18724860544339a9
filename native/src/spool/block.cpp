#include "spool/block.hpp"

#include "spool/block_fields.hpp"

namespace kelvane::spool {

const std::array<FieldInfo, kFieldCount> kFields = {{
    {"local_id", FieldKind::String, true},
    {"id", FieldKind::String, true},
    {"workspace_id", FieldKind::OptionalString, false},
    {"user_id", FieldKind::OptionalString, false},
    {"started_at", FieldKind::String, true},
    {"focus", FieldKind::String, true},
    {"active_app", FieldKind::OptionalString, false},
    {"is_manual", FieldKind::Bool, true},
    {"activity_pct", FieldKind::Int, true},
    {"mouse_pct", FieldKind::Int, true},
    {"keyboard_pct", FieldKind::Int, true},
    {"minutes", FieldKind::String, true},
    {"tracked_secs", FieldKind::Int, true},
    {"synced", FieldKind::Bool, true},
    {"session_id", FieldKind::OptionalString, false},
    {"seq", FieldKind::Int, false},
    {"gaps", FieldKind::String, false},
    {"project_id", FieldKind::OptionalString, false},
}};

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

std::string* string_slot(Block& b, Field f) {
  switch (f) {
    case Field::local_id:
      return &b.local_id;
    case Field::id:
      return &b.id;
    case Field::started_at:
      return &b.started_at;
    case Field::focus:
      return &b.focus;
    case Field::minutes:
      return &b.minutes;
    case Field::gaps:
      return &b.gaps;
    default:
      return nullptr;
  }
}

std::optional<std::string>* optional_slot(Block& b, Field f) {
  switch (f) {
    case Field::workspace_id:
      return &b.workspace_id;
    case Field::user_id:
      return &b.user_id;
    case Field::active_app:
      return &b.active_app;
    case Field::session_id:
      return &b.session_id;
    case Field::project_id:
      return &b.project_id;
    default:
      return nullptr;
  }
}

bool* bool_slot(Block& b, Field f) {
  switch (f) {
    case Field::is_manual:
      return &b.is_manual;
    case Field::synced:
      return &b.synced;
    default:
      return nullptr;
  }
}

std::int64_t* int_slot(Block& b, Field f) {
  switch (f) {
    case Field::activity_pct:
      return &b.activity_pct;
    case Field::mouse_pct:
      return &b.mouse_pct;
    case Field::keyboard_pct:
      return &b.keyboard_pct;
    case Field::tracked_secs:
      return &b.tracked_secs;
    case Field::seq:
      return &b.seq;
    default:
      return nullptr;
  }
}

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
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json out = Json::object();
  out["local_id"] = b.local_id;
  out["id"] = b.id;
  out["workspace_id"] = opt(b.workspace_id);
  out["user_id"] = opt(b.user_id);
  out["started_at"] = b.started_at;
  out["focus"] = b.focus;
  out["active_app"] = opt(b.active_app);
  out["is_manual"] = b.is_manual;
  out["activity_pct"] = b.activity_pct;
  out["mouse_pct"] = b.mouse_pct;
  out["keyboard_pct"] = b.keyboard_pct;
  out["minutes"] = b.minutes;
  out["tracked_secs"] = b.tracked_secs;
  out["synced"] = b.synced;
  out["session_id"] = opt(b.session_id);
  out["seq"] = b.seq;
  out["gaps"] = b.gaps;
  out["project_id"] = opt(b.project_id);
  return out;
}

}  // namespace kelvane::spool
