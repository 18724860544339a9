#include "db/values.hpp"

#include <sodium.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "http/errors.hpp"
#include "lib/json_depth.hpp"
#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;

const char* type_name(ColType t) {
  switch (t) {
    case ColType::Uuid:
      return "uuid";
    case ColType::Int:
      return "integer";
    case ColType::Bool:
      return "boolean";
    case ColType::Real:
      return "double precision";
    case ColType::Json:
      return "jsonb";
    case ColType::Timestamp:
      return "timestamp with time zone";
    default:
      return "text";
  }
}

ApiError bad_input(const Column& c, const std::string& shown) {
  return rest_error(400, "22P02",
                    std::string("invalid input syntax for type ") + type_name(c.type) + ": " + shown);
}

ApiError not_null(const Table& t, const Column& c) {
  return rest_error(
      400, "23502",
      "null value in column \"" + c.name + "\" of relation \"" + t.name + "\" violates not-null constraint");
}

std::optional<int64_t> parse_int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Value text_value(const Table& t, const Column& c, std::string_view s) {
  switch (c.type) {
    case ColType::Text:
      return std::string(s);
    case ColType::Uuid: {
      if (!is_uuid(s)) throw bad_input(c, "\"" + std::string(s) + "\"");
      std::string lower(s);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return lower;
    }
    case ColType::Int: {
      auto v = parse_int(s);
      if (!v) throw bad_input(c, "\"" + std::string(s) + "\"");
      return *v;
    }
    case ColType::Real: {
      try {
        size_t used = 0;
        double d = std::stod(std::string(s), &used);
        if (used != s.size() || !std::isfinite(d)) throw bad_input(c, "\"" + std::string(s) + "\"");
        return d;
      } catch (const std::logic_error&) {
        throw bad_input(c, "\"" + std::string(s) + "\"");
      }
    }
    case ColType::Bool:
      if (s == "true" || s == "t") return int64_t{1};
      if (s == "false" || s == "f") return int64_t{0};
      throw bad_input(c, "\"" + std::string(s) + "\"");
    case ColType::Timestamp: {
      auto ms = parse_iso_ms(s);
      if (!ms) throw bad_input(c, "\"" + std::string(s) + "\"");
      return stored_timestamp(*ms);
    }
    case ColType::Json: {
      json parsed = kelvane::parse_json_within_depth<json>(s);
      if (parsed.is_discarded()) throw bad_input(c, "\"" + std::string(s) + "\"");
      return parsed.dump();
    }
  }
  (void)t;
  return nullptr;
}

}  // namespace

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string new_uuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

Value json_to_value(const Table& t, const Column& c, const json& v) {
  if (v.is_null()) {
    if (!c.nullable) throw not_null(t, c);
    return nullptr;
  }
  switch (c.type) {
    case ColType::Json:
      return v.dump();
    case ColType::Bool:
      if (v.is_boolean()) return int64_t{v.get<bool>() ? 1 : 0};
      break;
    case ColType::Int:
      if (v.is_number_integer()) return v.get<int64_t>();
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
      }
      break;
    case ColType::Real:
      if (v.is_number()) return v.get<double>();
      break;
    case ColType::Text:
      if (v.is_number() || v.is_boolean()) return v.dump();
      break;
    default:
      break;
  }
  if (v.is_string()) return text_value(t, c, v.get_ref<const std::string&>());
  throw bad_input(c, v.dump());
}

Value text_to_value(const Table& t, const Column& c, std::string_view text) { return text_value(t, c, text); }

json value_to_json(const Column& c, const Value& v) {
  if (is_null(v)) return nullptr;
  switch (c.type) {
    case ColType::Bool:
      return as_int(v) != 0;
    case ColType::Int:
      return as_int(v);
    case ColType::Real:
      if (auto* d = std::get_if<double>(&v)) return *d;
      return as_int(v);
    case ColType::Json: {
      json parsed = kelvane::parse_json_within_depth<json>(as_text(v));
      return parsed.is_discarded() ? json(nullptr) : parsed;
    }
    case ColType::Timestamp:
      return shown_timestamp(as_text(v));
    default:
      return as_text(v);
  }
}

Value default_value(const Column& c, const std::string& uid) {
  switch (c.fallback) {
    case Default::NewUuid:
      return new_uuid();
    case Default::Now:
      return stored_timestamp(now_ms());
    case Default::AuthUid:
      return uid.empty() ? Value(nullptr) : Value(uid);
    case Default::False:
    case Default::Zero:
      return int64_t{0};
    case Default::One:
      return int64_t{1};
    case Default::EmptyText:
      return std::string();
    case Default::EmptyList:
      return std::string("[]");
    case Default::Null:
      break;
  }
  return nullptr;
}

json row_to_json(const Table& table, const Rows& rows, size_t i) {
  json out = json::object();
  for (const auto& c : table.columns) out[c.name] = value_to_json(c, rows.at(i, c.name));
  return out;
}

}  // namespace devstack
