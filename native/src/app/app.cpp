// Start-up of the tracker, in order: the input listener thread (so input is
// counted from the first moment), the single-instance guard, the application
// context, then the window with the page and the event loop. A second launch
// hands over to the running instance and ends with status 0 before any window.
// Work that does not need the UI thread runs beside it: the session bus
// connection is made on GDBus's own thread while GTK starts, and the web
// context starts its network process while the window is built.
#include <gtk/gtk.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "input/listener.hpp"
#include "kelvane/build_config.hpp"
#include "app/main_window.hpp"
#include "app/shell.hpp"
#include "app/single_instance.hpp"
#include "app/start_crash.hpp"
#include "app/startup_trace.hpp"

namespace kelvane::shell {
namespace {

// The process's one application and its window; the UI thread only.
struct State {
  GtkApplication* app = nullptr;
  Context* context = nullptr;
  MainWindow* window = nullptr;
  GDBusConnection* bus = nullptr;
} g_state;

MainWindow* ensure_window() {
  if (g_state.window == nullptr) {
    g_state.window = MainWindow::create(g_state.app, *g_state.context, [] { g_state.window = nullptr; });
  }
  return g_state.window;
}

// First activation opens the window; every later one is a second launch
// handing over.
void on_activate(GApplication*, gpointer) {
  if (g_state.window != nullptr) {
    g_state.window->hand_over();
    return;
  }
  ensure_window();
  startup_mark("window");
}

void hand_over() {
  if (g_state.window != nullptr) g_state.window->hand_over();
}

}  // namespace

[[noreturn]] void fatal_stop(const std::string& message) {
  std::cerr << message << std::endl;
  std::fflush(nullptr);
  std::_Exit(101);
}

WebKitWebView* automation_web_view() { return ensure_window()->web_view(); }

// Whether some connection owns our application id on the session bus.
bool bus_name_has_owner() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", build::kAppId), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

int run(int argc, char** argv) {
  // A screenshot's pictures are megabytes each, made on worker threads once
  // per block. Left to itself glibc raises its mmap threshold to the largest
  // block ever freed; from then on such buffers come from the threads'
  // arenas, and malloc_trim never shrinks an arena's top: each thread that
  // had captured kept about 9 MiB resident for good. A fixed threshold keeps
  // big buffers mapped on their own and gives them back when freed (it also
  // keeps the trim threshold at its default, so arenas shrink again).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  catch_start_crashes(argc, argv);
  startup_mark("main");
  if (!input::start_listener()) fatal_stop("failed to spawn thread");

  Options options = parse_options(argc, argv);
#ifndef KELVANE_AUTOMATION
  options.automation = false;
#endif
  // On a Wayland session the window is a native Wayland surface: XWayland
  // may be missing, draws blurry on scaled outputs and leaves the window's
  // decoration to whatever X window manager it runs. X11 stays the fallback
  // there, and the only backend elsewhere. An explicit GDK_BACKEND still
  // wins within these.
  const DesktopSession session = desktop_session();
  gdk_set_allowed_backends(session == DesktopSession::Wayland ? "wayland,x11" : "x11,wayland");
  if (std::optional<std::string> notice = desktop_notice(session))
    std::cerr << "kelvane-tracker: " << *notice << std::endl;

  // The application registers on the session bus right after GTK starts.
  // Asking for the bus now lets GDBus's thread connect and authenticate
  // while GTK opens the display; registration then finds the connection
  // made (or waits for it) and only has to claim the name. Without a bus
  // this fails the same way registration would, which handles it.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) { g_state.bus = g_bus_get_finish(result, nullptr); },
      nullptr);

  // GTK would end the process with its own status when it cannot reach the
  // display; this keeps the fatal-stop contract instead.
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal_stop("error while running the application: cannot open the display");
  }

  startup_mark("gtk-init");
  // A WebDriver-driven instance never hands over to (or takes over from) the
  // member's own tracker.
  const GApplicationFlags flags = options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  GtkApplication* app = gtk_application_new(build::kAppId, flags);
  g_state.app = app;
  GError* error = nullptr;
  // Set when another program holds our bus name: one instance is then kept
  // by the lock file, as without a bus.
  bool name_taken = false;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    // A program that owns the name but is no tracker cannot be handed over
    // to; the member still gets a tracker, and is told why the desktop's
    // own single-instance handling is not used.
    if (!bus_name_has_owner()) fatal_stop(std::string("error while running the application: ") + error->message);
    std::cerr << "kelvane-tracker: another program holds the name " << build::kAppId
              << " on the session bus and does not answer as the tracker (" << error->message
              << "); starting without it, one instance kept by the lock file" << std::endl;
    g_clear_error(&error);
    g_object_unref(app);
    app = gtk_application_new(build::kAppId, G_APPLICATION_NON_UNIQUE);
    g_state.app = app;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error))
      fatal_stop(std::string("error while running the application: ") + error->message);
    name_taken = true;
  }
  // A restart after a crash may find its own earlier name on the bus for a
  // moment, until the bus notices the old connection is gone.
  const bool restarted = !inherited_page_crashes().empty();
  for (int tries = 0; restarted && g_application_get_is_remote(G_APPLICATION(app)) && tries < 50; ++tries) {
    g_object_unref(app);
    g_usleep(100 * 1000);
    app = gtk_application_new(build::kAppId, flags);
    g_state.app = app;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
      fatal_stop(std::string("error while running the application: ") + error->message);
    }
  }
  startup_mark("registered");
  char* run_argv[] = {argv[0], nullptr};
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // Activating a remote application sends the handover and returns.
    const int status = g_application_run(G_APPLICATION(app), 1, run_argv);
    g_object_unref(app);
    return status;
  }

  std::unique_ptr<InstanceLock> lock;
  if (!options.automation && (name_taken || g_application_get_dbus_connection(G_APPLICATION(app)) == nullptr)) {
    if (InstanceLock::acquire(g_get_user_runtime_dir(), hand_over, lock) == InstanceLock::Role::HandedOver) {
      g_object_unref(app);
      return 0;
    }
  }

  auto context = build_context(options, argc, argv);
  if (!context) fatal_stop("the application context failed during creation: " + context.error());
  g_state.context = context->get();
  startup_mark("context");

  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  const int status = g_application_run(G_APPLICATION(app), 1, run_argv);
  if (status != 0)
    fatal_stop("error while running the application: the event loop ended with status " +
               std::to_string(status));
  // The window is gone and the page with it; pending replies are never
  // answered, and the web processes end with the context.
  g_object_unref(app);
  if (g_state.bus != nullptr) g_object_unref(g_state.bus);
  return 0;
}

}  // namespace kelvane::shell
