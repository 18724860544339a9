// The desktop shell: one GTK window whose whole interface is the embedded page
// in a WebKit web view, the page's command bridge, and the single-instance
// guard. `run` is the whole start-up; everything else here is shared between
// the shell's own files.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "lib/dispatcher.hpp"
#include "lib/result.hpp"
#include "app/bridge_rules.hpp"

namespace kelvane::shell {

// Starts the program: input listener, single-instance guard, web context,
// window, event loop. Answers the process exit status.
int run(int argc, char** argv);

// What the window and the bridge need for the life of the process.
struct Context {
  Options options;
  std::string call_key;
  AppHandle app_handle;
  WebKitWebContext* web_context = nullptr;
};

// Builds the web context: per-user data folders, the page's scheme, no
// sandbox, automation when asked. Fails with a text saying why.
Result<std::unique_ptr<Context>> build_context(const Options& options, int argc, char** argv);

// Serves the embedded page on kelvane://.
void register_page_scheme(WebKitWebContext* web_context);

// WebDriver's `browserName` for this program (--automation).
inline constexpr const char* kAutomationName = "kelvane-tracker";

// The main window's web view for a WebDriver session; creates the window when
// the session asks before start-up did.
WebKitWebView* automation_web_view();

inline constexpr const char* kPageScheme = "kelvane";
inline constexpr const char* kStartUrl = "kelvane://localhost/";

// Writes `message` to the standard error stream and ends the process with 101.
[[noreturn]] void fatal_stop(const std::string& message);

}  // namespace kelvane::shell
