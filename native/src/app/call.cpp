#include "app/call.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "lib/dispatcher.hpp"
#include "lib/json_depth.hpp"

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
  bool too_deep = false;
  Json parsed = parse_json_within_depth<Json>(message, &too_deep);
  if (too_deep) return make_error("malformed call: " + std::string(kJsonTooDeepMessage));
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

}  // namespace kelvane::shell
