// The shell's rules that need no window: what a call from the page looks like
// and whether it may run, which built-in operations the page may use, which
// addresses the link opener hands to the system, and how a request on the
// page's own origin maps to an asset path. Kept apart from GTK and WebKit so
// the tests can hold them to the letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/listener.hpp"
#include "lib/desktop_session.hpp"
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

// The link opener's allowlist: only absolute http, https, mailto and tel
// addresses are handed to the system's default handler.
bool url_allowed_to_open(std::string_view url);

// Whether `uri` is on the tracker's own page origin, kelvane://localhost/.
bool is_own_page(std::string_view uri);

// What happens to a navigation of the window's page or of a frame in it.
// Only the tracker's own origin is ever shown: a link, a script, a dropped
// link or file would otherwise replace the tracker (and the block it holds in
// memory) with a foreign page, or load one into a frame. An address the
// member followed (`by_member`: a real click, not a script) that the link opener may
// open goes to the system's handler instead; everything else is refused.
enum class NavigationVerdict { Allow, OpenOutside, Refuse };
NavigationVerdict judge_navigation(std::string_view uri, bool by_member);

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

// When to reload the page after its web process crashed. The first reloads
// wait 1 s, 2 s, 4 s; a crash beyond kMaxReloads within kWindowMs of each
// other means the page cannot run here, and the window shows
// kPageFailedMessage instead of loading it forever. Crashes older than the
// window are forgotten, so a rare crash is always reloaded.
class CrashBackoff {
 public:
  static constexpr int kMaxReloads = 3;
  static constexpr std::int64_t kWindowMs = 5 * 60 * 1000;
  static constexpr int kFirstDelayMs = 1000;

  // Records a crash at `now_ms` (a monotonic clock); answers how long to wait
  // before reloading, or nullopt to give up (and from then on always).
  std::optional<int> next_reload_delay_ms(std::int64_t now_ms);

 private:
  std::vector<std::int64_t> crashes_;
  bool given_up_ = false;
};

inline constexpr const char* kPageFailedMessage =
    "The tracker’s window stopped working several times in a row and was not started again. Quit and "
    "start Kelvane Tracker again; if this keeps happening, reinstall it.";

// What the window tells the member about a desktop where it cannot count
// input or take screenshots; nullopt on an X11 desktop, and on Wayland, where
// wayland_notice says it.
std::optional<std::string> desktop_notice(DesktopSession session);

// On a Wayland desktop: which activity source the listener settled on and
// whether the compositor lets the tracker copy the screen. The notice says
// in plain words what is measured, never more, and how an administrator
// gives full counts where they are missing.
std::string wayland_notice(input::ActivitySource activity, bool screen_capture);

// The command line. Unknown arguments are ignored: the program takes none of
// its own, and a second launch only hands over to the first.
struct Options {
  bool automation = false;
};
Options parse_options(int argc, const char* const* argv);

}  // namespace kelvane::shell
