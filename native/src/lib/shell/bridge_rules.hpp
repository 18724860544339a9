// The shell's rules that need no window: what a call from the page looks like
// and whether it may run, which built-in operations the page may use, which
// addresses the link opener hands to the system, and how a request on the
// page's own origin maps to an asset path. Kept apart from GTK and WebKit so
// the tests can hold them to the letter.
#pragma once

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

// One call as the injected script sends it: {"key","kind","name","args"}.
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

// A fresh per-launch call key: 32 random bytes as hex, from the kernel's CSPRNG.
std::string make_call_key();

// True when both keys are equal, in time independent of where they differ.
bool keys_equal(std::string_view a, std::string_view b);

// The link opener's allowlist: only absolute http, https, mailto and tel
// addresses are handed to the system's default handler.
bool url_allowed_to_open(std::string_view url);

// Whether the window's page may be replaced by a document at `uri`. A file
// dropped on the window would otherwise replace the tracker with that file;
// the window handles file drops itself and never shows local files.
bool navigation_allowed(std::string_view uri);

// The asset path a request on the page's origin asks for: the URI's path,
// percent-decoded, without query or fragment; "/" when it has none. nullopt
// for a URI that does not parse.
std::optional<std::string> asset_request_path(std::string_view uri);

// The text of a reply value as the injected script parses it. Never throws:
// invalid UTF-8 inside strings is replaced.
std::string reply_text(const Json& value);

// {"x": .., "y": ..} of a set-position call, integers in physical pixels.
struct Position {
  std::int64_t x = 0, y = 0;
};
Result<Position> decode_position(const Json& args);

// The command line. Unknown arguments are ignored: the program takes none of
// its own, and a second launch only hands over to the first.
struct Options {
  bool automation = false;
};
Options parse_options(int argc, const char* const* argv);

}  // namespace kelvane::shell
