#include "app/navigation.hpp"

#include <glib.h>

namespace kelvane::shell {

bool url_allowed_to_open(std::string_view url) {
  // Spaces and control characters have no place in an address; a browser
  // would have encoded them.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return false;
  const std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool has_host = host != nullptr && host[0] != '\0';
  g_uri_unref(uri);
  gchar* lower = g_ascii_strdown(scheme.c_str(), -1);
  const std::string_view s = lower;
  bool allowed = false;
  if (s == "http" || s == "https") {
    allowed = has_host;  // "http:foo" is not an address a browser can open
  } else if (s == "mailto" || s == "tel") {
    allowed = true;
  }
  g_free(lower);
  return allowed;
}

bool is_own_page(std::string_view uri_text) {
  for (unsigned char c : uri_text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string text(uri_text);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool own = g_ascii_strcasecmp(scheme, "kelvane") == 0 && host != nullptr &&
                   g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(uri) == -1 &&
                   g_uri_get_userinfo(uri) == nullptr;
  g_uri_unref(uri);
  return own;
}

NavigationVerdict judge_navigation(std::string_view uri, bool by_member) {
  if (is_own_page(uri)) return NavigationVerdict::Allow;
  if (by_member && url_allowed_to_open(uri)) return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Refuse;
}

std::optional<std::string> asset_request_path(std::string_view uri_text) {
  const std::string text(uri_text);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const char* path = g_uri_get_path(uri);
  if (path == nullptr || path[0] == '\0') {
    out = "/";
  } else if (gchar* decoded = g_uri_unescape_string(path, "/"); decoded != nullptr) {
    out = decoded;
    g_free(decoded);
  }
  g_uri_unref(uri);
  return out;
}

}  // namespace kelvane::shell
