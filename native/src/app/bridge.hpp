// The bridge between the page and the host: one call message from the
// injected script in, one reply (a JSON value or a plain error text) out.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "lib/dispatcher.hpp"
#include "app/call.hpp"
#include "app/shell.hpp"

namespace kelvane::shell {

// Runs one of the window's built-in operations; `done` is called once, on the
// UI thread.
using RunOperation = std::function<void(Operation, const Json&, ReplyFn)>;

// Answers the call message `value` through `reply`: a command goes to the
// command table, an operation to `run_operation`. A message that is not a
// call of this launch, or that arrives while `view` shows anything but the
// tracker's own page, is rejected and runs nothing.
void answer_call(JSCValue* value, WebKitScriptMessageReply* reply, WebKitWebView* view, const Context& context,
                 const RunOperation& run_operation);

}  // namespace kelvane::shell
