// The script the shell adds to its own page before any page script runs
// (page_bridge.js, built in): the API `window.__KELVANE__`, the link opener's
// click rule and the drag regions. Every call it sends carries this launch's
// call key, which lives only inside the script's closure.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::shell {

// Name of the script message handler the injected script posts calls to.
inline constexpr const char* kMessageHandler = "kelvane";

// What the script is told about this launch.
struct PageScriptOptions {
  bool automation = false;  // driven by WebDriver (--automation)
};

// The user script for one launch, with `call_key` built in.
std::string page_script(std::string_view call_key, const PageScriptOptions& options = {});

// JavaScript that delivers a shell event to the page's listeners; `payload_json`
// is a JSON value.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace kelvane::shell
