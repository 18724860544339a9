#include "app/page_script.hpp"

namespace kelvane::shell {

// The text of page_bridge.js, built in at configure time.
extern const std::string_view kPageBridgeSource;

std::string page_script(std::string_view call_key, const PageScriptOptions& options) {
  std::string_view source = kPageBridgeSource;
  while (!source.empty() && (source.back() == '\n' || source.back() == ' ')) source.remove_suffix(1);
  std::string script(source);
  script += "(\"";
  script += call_key;  // hex only
  script += "\", {\"automation\": ";
  script += options.automation ? "true" : "false";
  script += "});\n";
  return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__KELVANE_EMIT__ && window.__KELVANE_EMIT__(\"";
  script += event;  // one of the shell's own event names
  script += "\", ";
  script += payload_json;
  script += ");";
  return script;
}

}  // namespace kelvane::shell
