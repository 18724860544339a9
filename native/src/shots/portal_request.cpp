#include "shots/portal_request.hpp"

#include <atomic>

namespace kelvane::shots {

namespace {

struct Waiting {
  bool answered = false;
  bool timed_out = false;
  PortalAnswer answer;
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                 gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  if (waiting->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(parameters, "(u@a{sv})", &waiting->answer.code, &waiting->answer.results);
  waiting->answered = true;
}

gboolean on_timeout(gpointer data) {
  static_cast<Waiting*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

// The Request path the portal uses for this connection and token: the
// unique name without its ':' and with '_' for every '.'.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalObjectPath) + "/request/" + sender + "/" + token;
}

}  // namespace

std::string portal_handle_token() {
  static std::atomic<unsigned> next{0};
  return "kelvane" + std::to_string(next.fetch_add(1) + 1);
}

Result<PortalAnswer> portal_request(GDBusConnection* bus, const char* interface, const char* method,
                                    GVariant* parameters, const std::string& handle_token,
                                    std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Waiting waiting;
  // The sender is the portal's name: GDBus matches it against the name's
  // owner, so no other peer can answer in its place.
  auto subscribe = [&](const std::string& path) {
    return g_dbus_connection_signal_subscribe(bus, kPortalBusName, "org.freedesktop.portal.Request", "Response",
                                              path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr);
  };
  const std::string expected = request_path(bus, handle_token);
  guint subscription = subscribe(expected);

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalBusName, kPortalObjectPath, interface, method, parameters,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(limit.count()), nullptr, &error);
  Result<PortalAnswer> outcome = make_error("the desktop portal did not answer");
  if (reply == nullptr) {
    outcome = make_error(std::string("the desktop portal refused ") + method + ": " + error->message);
    g_error_free(error);
  } else {
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // Portals older than the handle_token option pick their own path.
    if (expected != handle) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      subscription = subscribe(handle);
    }
    g_variant_unref(reply);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer, on_timeout, &waiting, nullptr);
    g_source_attach(timer, context);
    while (!waiting.answered && !waiting.timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (waiting.answered) outcome = std::move(waiting.answer);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  // Drops what the unsubscription left queued for this context.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

}  // namespace kelvane::shots
