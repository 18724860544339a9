#include "lib/shell/bridge_rules.hpp"

#include <glib.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "lib/dispatcher.hpp"

namespace kelvane::shell {

std::optional<Operation> find_operation(std::string_view name) {
  struct Entry {
    std::string_view name;
    Operation op;
  };
  static constexpr Entry kOperations[] = {
      {"window.minimize", Operation::Minimize},
      {"window.show", Operation::Show},
      {"window.setFocus", Operation::SetFocus},
      {"window.setPosition", Operation::SetPosition},
      {"window.outerSize", Operation::OuterSize},
      {"window.close", Operation::Close},
      {"window.destroy", Operation::Destroy},
      {"window.currentMonitor", Operation::CurrentMonitor},
      {"window.startDragging", Operation::StartDragging},
      {"event.subscribe", Operation::Subscribe},
      {"app.getVersion", Operation::AppVersion},
      {"opener.openUrl", Operation::OpenUrl},
  };
  for (const Entry& e : kOperations) {
    if (e.name == name) return e.op;
  }
  return std::nullopt;
}

std::string not_allowed_message(std::string_view name) {
  return "command " + std::string(name) + " not allowed";
}

Result<Call> parse_call(std::string_view message, std::string_view launch_key) {
  Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return make_error("malformed call");
  auto key = parsed.find("key");
  if (key == parsed.end() || !key->is_string() ||
      !keys_equal(key->get_ref<const std::string&>(), launch_key)) {
    return make_error(std::string(kWrongKeyMessage));
  }
  auto body = parsed.find("call");
  if (body == parsed.end() || !body->is_object()) return make_error("malformed call");
  auto kind = body->find("kind");
  auto name = body->find("name");
  if (kind == body->end() || !kind->is_string() || name == body->end() || !name->is_string()) {
    return make_error("malformed call");
  }
  Call call;
  const std::string& kind_text = kind->get_ref<const std::string&>();
  if (kind_text == "command") {
    call.kind = Call::Kind::Command;
  } else if (kind_text == "op") {
    call.kind = Call::Kind::Operation;
  } else {
    return make_error("malformed call");
  }
  call.name = name->get<std::string>();
  if (auto args = body->find("args"); args != body->end()) call.args = std::move(*args);
  return call;
}

std::string make_call_key() {
  std::array<unsigned char, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random key the bridge would be open to any script: refuse.
      throw std::runtime_error(std::string("no random source for the call key: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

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

std::string reply_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Position> decode_position(const Json& args) {
  static constexpr std::string_view kOp = "window.setPosition";
  const Json& object = args.is_object() ? args : Json::object();
  auto x = detail::decode_arg<std::int64_t>(object, kOp, "x");
  if (!x) return make_error(x.error());
  auto y = detail::decode_arg<std::int64_t>(object, kOp, "y");
  if (!y) return make_error(y.error());
  return Position{*x, *y};
}

std::optional<int> CrashBackoff::next_reload_delay_ms(std::int64_t now_ms) {
  if (given_up_) return std::nullopt;
  std::erase_if(crashes_, [&](std::int64_t at) { return now_ms - at >= kWindowMs; });
  crashes_.push_back(now_ms);
  const auto count = static_cast<int>(crashes_.size());
  if (count > kMaxReloads) {
    given_up_ = true;
    return std::nullopt;
  }
  return kFirstDelayMs << (count - 1);
}

std::optional<std::string> desktop_notice(DesktopSession session) {
  switch (session) {
    case DesktopSession::X11:
      return std::nullopt;
    case DesktopSession::Wayland:
      // Said by wayland_notice once the listener knows its source.
      return std::nullopt;
    case DesktopSession::NoDisplay:
      return "No X11 display was found: Kelvane Tracker cannot count your mouse and keyboard activity or "
             "take "
             "screenshots here. Your time is still tracked.";
  }
  return std::nullopt;
}

std::string wayland_notice(input::ActivitySource activity, bool screen_capture) {
  using input::ActivitySource;
  constexpr const char* kFullCounts =
      " For full counts, an administrator can add your account to the “input” group (for example "
      "“sudo usermod -aG input USERNAME”); sign out and in again afterwards.";
  std::string text;
  switch (activity) {
    case ActivitySource::InputDevices:
      text = "Kelvane Tracker counts your mouse and keyboard activity from this computer’s input devices.";
      break;
    case ActivitySource::IdleWayland:
    case ActivitySource::IdleGnome:
      text =
          "This is a Wayland session: your desktop tells Kelvane Tracker only whether you used the mouse or "
          "keyboard, not how much. Activity is recorded as seconds in which you did; clicks and key presses "
          "are not counted.";
      text += kFullCounts;
      break;
    case ActivitySource::X11:  // XWayland: it sees only the windows that run on it
    case ActivitySource::None:
      text = "This is a Wayland session: Kelvane Tracker cannot count your mouse and keyboard activity here.";
      text += kFullCounts;
      break;
  }
  if (!screen_capture) {
    text += " Screenshots cannot be taken on this desktop. Your time is still tracked.";
  }
  return text;
}

Options parse_options(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return options;
}

}  // namespace kelvane::shell
