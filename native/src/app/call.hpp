// A call from the page as the injected script sends it, checked against this
// launch's key; the built-in operations the window lets the page use; and the
// text of a reply. No GTK or WebKit here, so the tests (and the fuzzer) can
// hold the bridge's parsing to the letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json_args.hpp"
#include "lib/result.hpp"

namespace kelvane::shell {

// The built-in operations the main window may call, besides the command table.
enum class Operation {
  Minimize,
  Show,
  SetFocus,
  SetPosition,
  OuterSize,
  Close,
  Destroy,
  CurrentMonitor,
  StartDragging,
  Subscribe,
  AppVersion,
  OpenUrl,
};

// The operation named `name` ("window.minimize", ...), or nullopt when the
// window's permissions do not include it.
std::optional<Operation> find_operation(std::string_view name);

// One call as the injected script sends it: {"key", "call": {"kind","name","args"}}.
// The key sits beside the page's call, never inside it: the script joins it
// on as text, so no page code ever sees a value holding it.
struct Call {
  enum class Kind { Command, Operation } kind = Kind::Command;
  std::string name;
  Json args = Json::object();
};

// Decodes a call message and checks its key against this launch's key. A
// message that is not a call, or carries another key, is an error and must
// run nothing.
Result<Call> parse_call(std::string_view message, std::string_view launch_key);

// Rejection texts of the shell itself.
std::string not_allowed_message(std::string_view name);
inline constexpr std::string_view kWrongKeyMessage = "call rejected: invalid call key";
inline constexpr std::string_view kForeignPageMessage = "call rejected: not the tracker's page";

// A fresh per-launch call key: 32 random bytes as hex, from the kernel's CSPRNG.
std::string make_call_key();

// True when both keys are equal, in time independent of where they differ.
bool keys_equal(std::string_view a, std::string_view b);

// The text of a reply value as the injected script parses it. Never throws:
// invalid UTF-8 inside strings is replaced.
std::string reply_text(const Json& value);

// {"x": .., "y": ..} of a set-position call, integers in physical pixels.
struct Position {
  std::int64_t x = 0, y = 0;
};
Result<Position> decode_position(const Json& args);

}  // namespace kelvane::shell
