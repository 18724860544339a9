// The page's calls, as WebKit delivers them: the reply object is kept until
// the answer is known (background commands answer from a worker thread), and
// every call is checked against this launch's key before anything runs.
#include "app/bridge.hpp"

#include <cstdio>
#include <memory>
#include <utility>

namespace kelvane::shell {
namespace {

// A reply the page waits for. WebKit's reply object is boxed, so it is kept
// with a reference of its own until the answer is known; the JS context makes
// the answer's value. Both are touched on the UI thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }

  void answer(const Reply& result) {
    if (result) {
      JSCValue* value = jsc_value_new_string(js, reply_text(*result).c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
  }
};

// A reply made on any thread, answered on the UI thread.
struct ReplyOnUiThread {
  PendingReply* pending;
  Reply result;
};

gboolean answer_on_ui_thread(gpointer data) {
  auto* r = static_cast<ReplyOnUiThread*>(data);
  r->pending->answer(r->result);
  delete r->pending;
  delete r;
  return G_SOURCE_REMOVE;
}

// Wraps a pending reply as the dispatcher's callback. Inline commands call it
// on the UI thread, which owns the default main context, so the answer goes
// out at once and in order; background commands call it from a worker, and
// the answer is queued to the UI thread.
ReplyFn reply_fn(PendingReply* pending) {
  return [pending](Reply result) {
    g_main_context_invoke(nullptr, answer_on_ui_thread, new ReplyOnUiThread{pending, std::move(result)});
  };
}

}  // namespace

// Checked against this launch's key first; a call that fails the check runs
// nothing.
void answer_call(JSCValue* value, WebKitScriptMessageReply* reply, WebKitWebView* view, const Context& context,
                 const RunOperation& run_operation) {
  auto* pending = new PendingReply(reply, jsc_value_get_context(value));
  ReplyFn done = reply_fn(pending);
  if (!jsc_value_is_string(value)) {
    done(make_error("malformed call"));
    return;
  }
  // Only the tracker's own page may call; the call key lives in its top
  // frame alone, and no foreign page or frame is ever loaded, but a call that
  // arrives while something else is shown still runs nothing.
  const char* shown = webkit_web_view_get_uri(view);
  if (shown == nullptr || !is_own_page(shown)) {
    done(make_error(std::string(kForeignPageMessage)));
    return;
  }
  gchar* text = jsc_value_to_string(value);
  Result<Call> call = parse_call(text, context.call_key);
  g_free(text);
  if (!call) {
    done(make_error(call.error()));
    return;
  }
  if (call->kind == Call::Kind::Command) {
#ifdef KELVANE_AUTOMATION
    // Tests of the page's rhythm (a hidden page's ticks) read when each
    // command came, in wall-clock milliseconds, from the output.
    static const bool trace = g_getenv("KELVANE_CALL_TRACE") != nullptr;
    if (trace) std::fprintf(stderr, "kelvane-call %s %lld\n", call->name.c_str(), static_cast<long long>(g_get_real_time() / 1000));
#endif
    dispatch(command_table(), call->name, call->args, context.app_handle, std::move(done));
    return;
  }
  std::optional<Operation> op = find_operation(call->name);
  if (!op) {
    done(make_error(not_allowed_message(call->name)));
    return;
  }
  run_operation(*op, call->args, std::move(done));
}

}  // namespace kelvane::shell
