#include "update/semver.hpp"

#include <algorithm>
#include <charconv>

#include "lib/json_args.hpp"

namespace kelvane::update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A numeric field: digits only, no leading zero, fits in 64 bits.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what, std::string_view text) {
  if (!is_digits(s)) {
    return make_error("invalid version \"" + cut_for_message(text) + "\": " + std::string(what) +
                      " is not a number");
  }
  if (s.size() > 1 && s[0] == '0') {
    return make_error("invalid version \"" + cut_for_message(text) + "\": " + std::string(what) +
                      " has a leading zero");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return make_error("invalid version \"" + cut_for_message(text) + "\": " + std::string(what) +
                      " is too large");
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_without_leading_zero,
                                                   std::string_view what, std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view id : split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return make_error("invalid version \"" + cut_for_message(text) + "\": bad " + std::string(what) +
                        " identifier");
    }
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return make_error("invalid version \"" + cut_for_message(text) + "\": " + std::string(what) +
                        " identifier has a leading zero");
    }
    out.emplace_back(id);
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = is_digits(a);
  bool b_num = is_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

Result<Version> parse_version(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  Version v;

  std::string_view build;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    auto ids = parse_identifiers(build, false, "build", text);
    if (!ids) return std::move(ids).take_error();
    v.build = std::move(ids).value();
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto ids = parse_identifiers(rest.substr(dash + 1), true, "pre-release", text);
    if (!ids) return std::move(ids).take_error();
    v.pre = std::move(ids).value();
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) {
    return make_error("invalid version \"" + cut_for_message(text) + "\": expected MAJOR.MINOR.PATCH");
  }
  auto major = parse_number(core[0], "major", text);
  if (!major) return std::move(major).take_error();
  auto minor = parse_number(core[1], "minor", text);
  if (!minor) return std::move(minor).take_error();
  auto patch = parse_number(core[2], "patch", text);
  if (!patch) return std::move(patch).take_error();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above any pre-release.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace kelvane::update
