#include "update/manifest.hpp"

#include <string_view>

#include "lib/json_args.hpp"
#include "lib/json_depth.hpp"

namespace kelvane::update {
namespace {

std::string at(std::string_view path, std::string message) {
  return path.empty() ? message : std::string(path) + ": " + message;
}

// Optional string field: absent and null both mean "not given".
Result<std::optional<std::string>> optional_string(const Json& object, const char* key,
                                                   std::string_view path) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return make_error(at(path, invalid_type_message(*it, "a string") + " for `" + key + "`"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_string(const Json& object, const char* key, std::string_view path) {
  auto value = optional_string(object, key, path);
  if (!value) return std::move(value).take_error();
  if (!value->has_value()) return make_error(at(path, std::string("missing field `") + key + "`"));
  return std::move(**value);
}

Result<ReleaseEntry> parse_entry(const Json& object, std::string_view path) {
  if (!object.is_object())
    return make_error(at(path, invalid_type_message(object, "a map with `url` and `signature`")));
  auto url = required_string(object, "url", path);
  if (!url) return std::move(url).take_error();
  auto signature = required_string(object, "signature", path);
  if (!signature) return std::move(signature).take_error();
  return ReleaseEntry{std::move(*url), std::move(*signature)};
}

// RFC 3339 date and time, read left to right in one pass: a manifest is
// outside input, and a pattern matcher that recurses per character can be
// made to exhaust the stack with a long fraction.
bool is_rfc3339(std::string_view text) {
  std::size_t i = 0;
  auto number = [&](std::size_t digits, int low, int high) {
    if (text.size() - i < digits) return false;
    int value = 0;
    for (std::size_t end = i + digits; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return value >= low && value <= high;
  };
  auto one_of = [&](std::string_view chars) {
    if (i >= text.size() || chars.find(text[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  if (!(number(4, 0, 9999) && one_of("-") && number(2, 1, 12) && one_of("-") && number(2, 1, 31) &&
        one_of("Tt ") && number(2, 0, 23) && one_of(":") && number(2, 0, 59) && one_of(":") &&
        number(2, 0, 60))) {
    return false;
  }
  if (one_of(".")) {
    const std::size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == first) return false;
  }
  if (one_of("Zz")) return i == text.size();
  return one_of("+-") && number(2, 0, 23) && one_of(":") && number(2, 0, 59) && i == text.size();
}

// The JSON library's message without its "[json.exception.…] " prefix. It
// quotes the token it stopped at, which may be a whole string or number of
// the manifest: a long message keeps its beginning and its end.
std::string json_error_message(const Json::exception& e) {
  std::string message = e.what();
  if (auto close = message.find("] ");
      message.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    message.erase(0, close + 2);
  }
  constexpr std::size_t kHead = 160, kTail = 80;
  if (message.size() <= kHead + kTail + 80) return message;
  auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80; };
  std::size_t head = kHead, tail = message.size() - kTail;
  while (head > 0 && continues(head)) --head;
  while (tail < message.size() && continues(tail)) ++tail;
  return message.substr(0, head) + "…" + message.substr(tail);
}

}  // namespace

std::vector<std::string> target_keys(const Target& target) {
  std::string base = target.os + "-" + target.arch;
  if (target.installer_kind.empty()) return {base};
  return {base + "-" + target.installer_kind, base};
}

Result<Manifest> parse_manifest(std::string_view body) {
  if (json_nests_too_deep<Json>(body)) return make_error(std::string(kJsonTooDeepMessage));
  Json json;
  try {
    json = Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {  // a syntax error, or a number too large for a double
    return make_error(json_error_message(e));
  }
  if (!json.is_object()) return make_error(invalid_type_message(json, "a release manifest (a map)"));

  Manifest m;
  auto version = required_string(json, "version", "");
  if (!version) return std::move(version).take_error();
  auto parsed = parse_version(*version);
  if (!parsed) return std::move(parsed).take_error();
  m.version = std::move(*parsed);
  m.version_text = std::move(*version);

  auto notes = optional_string(json, "notes", "");
  if (!notes) return std::move(notes).take_error();
  m.notes = std::move(*notes);

  auto pub_date = optional_string(json, "pub_date", "");
  if (!pub_date) return std::move(pub_date).take_error();
  if (pub_date->has_value() && !is_rfc3339(**pub_date)) {
    return make_error("invalid `pub_date` \"" + cut_for_message(**pub_date) +
                      "\": expected an RFC 3339 date and time");
  }
  m.pub_date = std::move(*pub_date);

  bool has_url = json.contains("url") && !json["url"].is_null();
  bool has_signature = json.contains("signature") && !json["signature"].is_null();
  if (has_url || has_signature) {
    auto entry = parse_entry(json, "");
    if (!entry) return std::move(entry).take_error();
    m.top_level = std::move(*entry);
  }

  auto platforms = json.find("platforms");
  if (platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object())
      return make_error(invalid_type_message(*platforms, "a map") + " for `platforms`");
    for (const auto& [key, value] : platforms->items()) {
      auto entry = parse_entry(value, "platforms." + cut_for_message(key));
      if (!entry) return std::move(entry).take_error();
      m.platforms.emplace(key, std::move(*entry));
    }
  } else if (!m.top_level) {
    return make_error("missing field `platforms`");
  }
  return m;
}

Result<ReleaseEntry> pick_entry(const Manifest& manifest, const std::vector<std::string>& keys) {
  if (manifest.top_level) return *manifest.top_level;
  for (const std::string& key : keys) {
    if (auto it = manifest.platforms.find(key); it != manifest.platforms.end()) return it->second;
  }
  std::string list;
  for (const std::string& key : keys) list += (list.empty() ? "" : ", ") + Json(key).dump();
  return make_error("None of the fallback platforms `[" + list +
                    "]` were found in the response `platforms` object");
}

}  // namespace kelvane::update
