#include "app/main_window.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "input/listener.hpp"
#include "kelvane/build_config.hpp"
#include "app/bridge.hpp"
#include "app/page_script.hpp"
#include "app/start_crash.hpp"
#include "app/startup_trace.hpp"
#include "shots/screen.hpp"

namespace kelvane::shell {
namespace {

// The notice strip's enable button.
constexpr int kEnableResponse = 1;

constexpr int kWidth = 384;
constexpr int kHeight = 600;

int scale_of(GtkWidget* widget) { return gtk_widget_get_scale_factor(widget); }

}  // namespace

MainWindow* MainWindow::create(GtkApplication* app, Context& context, std::function<void()> on_gone) {
  return new MainWindow(app, context, std::move(on_gone));
}

MainWindow::MainWindow(GtkApplication* app, Context& context, std::function<void()> on_gone)
    : context_(context), on_gone_(std::move(on_gone)) {
  // The web view comes first and starts loading at once: the load waits for
  // the web process to start, which runs beside the window's set-up below.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The API goes into our own page only: a foreign page the view might be
  // navigated to must never learn the call key.
  static const char* const kOwnPage[] = {"kelvane://localhost/*", nullptr};
  const std::string script = page_script(context.call_key, {.automation = context.options.automation});
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPage, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
#ifdef KELVANE_AUTOMATION
  // Under WebDriver the page hands its clock and random numbers to the test;
  // this mark is how it learns that it runs under automation. A test of the
  // browser's own timers (a hidden page's throttling) keeps them with
  // KELVANE_REAL_CLOCK set.
  if (context.options.automation && g_getenv("KELVANE_REAL_CLOCK") == nullptr) {
    WebKitUserScript* mark = webkit_user_script_new(
        "Object.defineProperty(window, \"__KELVANE_AUTOMATION__\", { value: true });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPage, nullptr);
    webkit_user_content_manager_add_script(content, mark);
    webkit_user_script_unref(mark);
  }
#endif
  g_signal_connect(content, "script-message-with-reply-received::kelvane", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      // This page needs no GPU compositing, which costs several times the CPU
      // and tens of MiB for a page that ticks once a second.
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      // The screenshot chime plays without a user gesture.
      "media-playback-requires-user-gesture", FALSE,
      // WebDriver tests read the page's console from the process output.
      "enable-write-console-messages-to-stdout", context.options.automation, nullptr);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  web_view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.web_context, "settings",
                                   settings, "user-content-manager", content, "website-policies", policies,
                                   "is-controlled-by-automation", context.options.automation, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(content);
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(web_view_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  // After a restart for a crash while the page started, those crashes count
  // as this window's own.
  bool given_up = false;
  for (std::int64_t at : inherited_page_crashes()) given_up = !crashes_.next_reload_delay_ms(at);
  if (!given_up) webkit_web_view_load_uri(web_view_, kStartUrl);

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, build::kProductName);
  gtk_window_set_icon_name(window_, build::kAppId);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(window_, kWidth, kHeight);

  // A fixed request makes the non-resizable window exactly 384 × 600. The
  // overlay lays the shell's own notices along the bottom; the page ends
  // above an open one (see fit_page_above), so no control of it lies covered.
  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_widget_set_size_request(GTK_WIDGET(overlay_), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(web_view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  if (std::optional<std::string> notice = desktop_notice(desktop_session())) show_notice(*notice);
  if (desktop_session() == DesktopSession::Wayland) {
    wayland_notice_timer_ = g_timeout_add(kWaylandNoticePollMs, show_wayland_notice, this);
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  // WebKit hides the page of a minimised window (no rendering, timers on a
  // coarse grid) but not of one covered by other windows, which is where a
  // tracker spends the working day: the X server's visibility notices tell.
  gtk_widget_add_events(GTK_WIDGET(window_), GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(on_visibility), this);
  // GTK asks a Wayland compositor to decorate a window that draws no frame
  // of its own; sway would then put its title bar over the page's bar.
  // Saying the window decorates itself keeps the page's bar on top.
  gtk_widget_realize(GTK_WIDGET(window_));
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_)); GDK_IS_WAYLAND_WINDOW(surface)) {
    gdk_wayland_window_announce_csd(surface);
  }
  gtk_widget_show_all(GTK_WIDGET(window_));
  // GTK names a shown surface after the program; desktops find the icon and
  // the launcher entry by the application id, the desktop file's name.
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_)); GDK_IS_WAYLAND_WINDOW(surface)) {
    gdk_wayland_window_set_application_id(surface, build::kAppId);
  }
  if (given_up) show_page_failure();
  focus();
}

MainWindow::~MainWindow() {
  if (wayland_notice_timer_ != 0) g_source_remove(wayland_notice_timer_);
}

// The listener looks for its source on its own thread (a device folder, a
// Wayland round trip, a D-Bus call): the notice waits until it settled, or
// says what is known after a few seconds, and is shown once.
gboolean MainWindow::show_wayland_notice(gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  constexpr int kMaxPolls = 5000 / kWaylandNoticePollMs;
  if (input::listener_state() == input::ListenerState::Starting &&
      ++window->wayland_notice_polls_ < kMaxPolls) {
    return G_SOURCE_CONTINUE;
  }
  window->wayland_notice_timer_ = 0;
  const bool screen_capture = shots::screen_capture_offered();
  std::string notice = wayland_notice(input::activity_source(), screen_capture);
  const input::GnomeExtension extension = input::gnome_extension();
  if (std::optional<std::string> apps = gnome_apps_notice(extension)) notice += " " + *apps;
  std::fprintf(stderr, "kelvane-tracker: %s\n", notice.c_str());
  window->show_notice(notice, extension == input::GnomeExtension::Off);
  return G_SOURCE_REMOVE;
}

void MainWindow::hand_over() {
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  focus();
}

// Presents the window with a fresh X server time: a zero time lets the window
// manager's focus-stealing prevention refuse a handover from another process.
void MainWindow::focus() {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  guint32 time = GDK_CURRENT_TIME;
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
  gtk_window_present_with_time(window_, time);
}

bool MainWindow::on_wayland() const {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk_window != nullptr && GDK_IS_WAYLAND_WINDOW(gdk_window);
}

// A Wayland client never learns where its window is: the compositor alone
// places it. The window then answers its monitor's top-left corner, so the
// page's clamp finds it inside the monitor and a move to another monitor
// still raises the moved event.
Json MainWindow::outer_position() const {
  if (on_wayland()) {
    const Json monitor = current_monitor();
    if (monitor.is_object()) return monitor["position"];
    return Json{{"x", 0}, {"y", 0}};
  }
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkRectangle frame{};
  if (gdk_window != nullptr) gdk_window_get_frame_extents(gdk_window, &frame);
  const int scale = scale_of(GTK_WIDGET(window_));
  return Json{{"x", frame.x * scale}, {"y", frame.y * scale}};
}

Json MainWindow::outer_size() const {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkRectangle frame{};
  if (gdk_window != nullptr) {
    gdk_window_get_frame_extents(gdk_window, &frame);
  } else {
    gtk_window_get_size(window_, &frame.width, &frame.height);
  }
  const int scale = scale_of(GTK_WIDGET(window_));
  return Json{{"width", frame.width * scale}, {"height", frame.height * scale}};
}

Json MainWindow::current_monitor() const {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk_window == nullptr) return nullptr;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (monitor == nullptr) return nullptr;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model != nullptr ? Json(model) : Json(nullptr)},
              {"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
              {"size", {{"width", area.width * scale}, {"height", area.height * scale}}},
              {"scaleFactor", scale}};
}

// Hands the press that reached a drag region to the window manager. A press
// already released (a quick click) starts nothing: a move without a held
// button would stick the window to the pointer.
void MainWindow::start_dragging() {
  if (!press_.down) return;
  press_.down = false;
  gtk_window_begin_move_drag(window_, 1, static_cast<int>(std::lround(press_.x_root)),
                             static_cast<int>(std::lround(press_.y_root)), press_.time);
}

void MainWindow::emit(const char* event, const Json& payload) {
  const std::string script = event_script(event, reply_text(payload));
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void MainWindow::open_url(const Json& args, ReplyFn done) {
  static constexpr std::string_view kOp = "opener.openUrl";
  auto url = detail::decode_arg<std::string>(args.is_object() ? args : Json::object(), kOp, "url");
  if (!url) return done(make_error(url.error()));
  if (!url_allowed_to_open(*url)) return done(make_error("not allowed to open url " + *url));
  launch_url(*url, std::move(done));
}

// Asks the system's default handler to open `url` (already allowed);
// `done` gets null once it was asked, or the system's error.
void MainWindow::launch_url(const std::string& url, ReplyFn done) {
  struct Launch {
    ReplyFn done;
  };
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          launch->done(Json(nullptr));
        } else {
          launch->done(make_error(error->message));
          g_error_free(error);
        }
      },
      new Launch{std::move(done)});
}

void MainWindow::run_operation(Operation op, const Json& args, ReplyFn done) {
  switch (op) {
    case Operation::Minimize:
      gtk_window_iconify(window_);
      break;
    case Operation::Show:
      gtk_widget_show(GTK_WIDGET(window_));
      break;
    case Operation::SetFocus:
      focus();
      break;
    case Operation::SetPosition: {
      auto position = decode_position(args);
      if (!position) return done(make_error(position.error()));
      // Wayland lets no client place its own window: the move is left to
      // the compositor and the member, and the page is told it went well.
      if (on_wayland()) break;
      const int scale = scale_of(GTK_WIDGET(window_));
      gtk_window_move(window_, static_cast<int>(position->x / scale), static_cast<int>(position->y / scale));
      break;
    }
    case Operation::OuterSize:
      return done(outer_size());
    case Operation::Close:
      // Like the system close: raises the close request the page may decide.
      gtk_window_close(window_);
      break;
    case Operation::Destroy:
      // Reply first: the page's promise settles before the window goes.
      done(Json(nullptr));
      gtk_widget_destroy(GTK_WIDGET(window_));
      return;
    case Operation::CurrentMonitor:
      return done(current_monitor());
    case Operation::StartDragging:
      start_dragging();
      break;
    case Operation::Subscribe: {
      const std::string event = args.is_object() ? args.value("event", "") : "";
      const bool on = args.is_object() && args.value("on", false);
      if (event == "moved") {
        wants_moved_ = on;
      } else if (event == "close-requested") {
        wants_close_ = on;
      } else {
        return done(make_error("unknown event " + event));
      }
      break;
    }
    case Operation::AppVersion:
      return done(Json(build::kVersion));
    case Operation::OpenUrl:
      return open_url(args, std::move(done));
  }
  done(Json(nullptr));
}

// System close (Alt+F4, taskbar, window manager): once the page listens for
// close requests it decides; until then the window closes as usual.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (!w->wants_close_) return FALSE;
  w->emit("close-requested", Json(nullptr));
  return TRUE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (w->reload_source_ != 0) g_source_remove(w->reload_source_);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->web_view_), w);
  g_signal_handlers_disconnect_by_data(w->web_view_, w);
  if (w->on_gone_) w->on_gone_();
  delete w;
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const Json position = w->outer_position();
  const int x = position["x"], y = position["y"];
  if (x != w->last_x_ || y != w->last_y_) {
    w->last_x_ = x;
    w->last_y_ = y;
    if (w->wants_moved_) w->emit("moved", position);
  }
  return FALSE;
}

// A window wholly covered by others takes its web view off screen, so WebKit
// treats the page as hidden; any part of it seen again puts it back. Only an
// X server without a compositor reports covering: elsewhere (a compositing
// desktop, Wayland) the window counts as seen and the page stays shown.
gboolean MainWindow::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const bool covered = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  if (covered == w->covered_) return FALSE;
  w->covered_ = covered;
  if (w->page_failed_) return FALSE;
  GtkWidget* view = GTK_WIDGET(w->web_view_);
  if (covered) {
    gtk_widget_hide(view);
  } else {
    gtk_widget_show(view);
    if (gtk_window_is_active(w->window_)) gtk_widget_grab_focus(view);
  }
  return FALSE;
}

gboolean MainWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (event->button != 1) return FALSE;
  if (event->type == GDK_BUTTON_PRESS) {
    w->press_ = Press{true, event->x_root, event->y_root, event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    w->press_.down = false;
  }
  return FALSE;
}

void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED && startup_trace_on()) report_page_dcl(view);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  startup_mark("load-committed");
  auto* w = static_cast<MainWindow*>(self);
  w->wants_moved_ = false;
  w->wants_close_ = false;
}

// For the start-up trace: when the page just loaded had its DOMContentLoaded,
// as the page's own wall clock saw it (the benchmark compares it with the
// time it started the process).
void MainWindow::report_page_dcl(WebKitWebView* view) {
  static constexpr char kScript[] =
      "(() => { const n = performance.getEntriesByType('navigation')[0];"
      " return n ? String(performance.timeOrigin + n.domContentLoadedEventStart) : ''; })()";
  webkit_web_view_evaluate_javascript(
      view, kScript, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value == nullptr) return;
        gchar* text = jsc_value_to_string(value);
        if (text != nullptr && *text != '\0') std::fprintf(stderr, "kelvane-startup-dcl %s\n", text);
        g_free(text);
        g_object_unref(value);
      },
      nullptr);
}

// A crashed page can no longer answer a close request: forget its listeners
// and load it again, so the member is not left with an empty window. A page
// that keeps crashing is not reloaded forever: the reloads wait longer each
// time and, past the limit, the window says what happened instead.
void MainWindow::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->wants_moved_ = false;
  w->wants_close_ = false;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const std::int64_t now_ms = g_get_monotonic_time() / 1000;
  note_page_crash(now_ms);
  const std::optional<int> delay_ms = w->crashes_.next_reload_delay_ms(now_ms);
  if (!delay_ms) {
    w->show_page_failure();
    return;
  }
  std::fprintf(stderr, "kelvane-tracker: the page stopped working; loading it again in %d ms\n", *delay_ms);
  if (w->reload_source_ != 0) g_source_remove(w->reload_source_);
  w->reload_source_ = g_timeout_add(static_cast<guint>(*delay_ms), reload_page, w);
}

gboolean MainWindow::reload_page(gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->reload_source_ = 0;
  webkit_web_view_load_uri(w->web_view_, kStartUrl);
  return G_SOURCE_REMOVE;
}

// Replaces the page with the shell's own message and a way out.
void MainWindow::show_page_failure() {
  std::fprintf(stderr, "kelvane-tracker: %s\n", kPageFailedMessage);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_name(box, "kelvane-page-failure");
  gtk_widget_set_halign(box, GTK_ALIGN_FILL);
  gtk_widget_set_valign(box, GTK_ALIGN_FILL);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<b>Kelvane Tracker stopped</b>");
  GtkWidget* text = gtk_label_new(kPageFailedMessage);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 40);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  GtkWidget* quit = gtk_button_new_with_label("Quit");
  gtk_widget_set_halign(quit, GTK_ALIGN_CENTER);
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), window_);
  GtkWidget* spacer_top = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* spacer_bottom = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), spacer_top, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), quit, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), spacer_bottom, TRUE, TRUE, 0);
  page_failed_ = true;
  gtk_widget_hide(GTK_WIDGET(web_view_));
  GtkWidget* panel = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(panel), box);
  gtk_overlay_add_overlay(overlay_, panel);
  gtk_widget_show_all(panel);
}

// A strip along the bottom of the window with the shell's notice, which the
// member can close.
void MainWindow::show_notice(const std::string& text, bool offer_enable) {
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // The button goes under the text, which keeps the strip's whole width.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  if (offer_enable) {
    GtkWidget* button = gtk_button_new_with_label(kEnableExtensionLabel);
    gtk_widget_set_halign(button, GTK_ALIGN_START);
    g_signal_connect_swapped(button, "clicked", G_CALLBACK(+[](GtkInfoBar* notice) {
                               gtk_info_bar_response(notice, kEnableResponse);
                             }),
                             bar);
    g_object_set_data(G_OBJECT(bar), "enable-button", button);
    gtk_box_pack_start(GTK_BOX(column), button, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), column);
  g_signal_connect(bar, "response", G_CALLBACK(on_notice_response), label);
  g_object_set_data(G_OBJECT(bar), "window", this);
  gtk_widget_set_valign(bar, GTK_ALIGN_END);
  gtk_overlay_add_overlay(overlay_, bar);
  // A notice that comes after the window was shown (the Wayland one) is not
  // part of the window's first show_all.
  gtk_widget_show_all(bar);
  // Closed, the page takes the whole window again (the connection ends with
  // the web view should that go first, as the window closes).
  g_signal_connect_object(bar, "destroy", G_CALLBACK(+[](GtkWidget* web_view) {
                            gtk_widget_set_margin_bottom(web_view, 0);
                          }),
                          web_view_, G_CONNECT_SWAPPED);
  fit_page_above(bar);
}

// The page ends where the notice begins: its own layout then scrolls what
// is below into view (a focused control too) instead of leaving it hidden.
// The notice's height for the window's width; the window itself stays put.
void MainWindow::fit_page_above(GtkWidget* notice) {
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height_for_width(notice, kWidth, &minimum, &natural);
  gtk_widget_set_margin_bottom(GTK_WIDGET(web_view_), std::min(natural, kHeight / 2));
}

// The close button closes the strip; the enable button asks the Shell once
// and says how that went, in place of the notice.
void MainWindow::on_notice_response(GtkInfoBar* bar, int response, gpointer label) {
  if (response != kEnableResponse) {
    gtk_widget_destroy(GTK_WIDGET(bar));
    return;
  }
  const bool enabled = input::enable_gnome_extension();
  std::fprintf(stderr, "kelvane-tracker: GNOME Shell extension %s\n", enabled ? "turned on" : "not turned on");
  gtk_label_set_text(GTK_LABEL(label), enabled ? kExtensionEnabledMessage : kExtensionNotEnabledMessage);
  if (auto* button = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(bar), "enable-button"))) {
    gtk_widget_hide(button);
  }
  gtk_info_bar_set_message_type(bar, enabled ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING);
  static_cast<MainWindow*>(g_object_get_data(G_OBJECT(bar), "window"))->fit_page_above(GTK_WIDGET(bar));
}

// Every navigation of the page or of a frame in it: only the tracker's own
// origin is shown. A link the member followed (a real click, not a script's)
// that the link opener allows goes to the system's handler; anything else (a
// script sending the page elsewhere, a dropped file or link, a foreign
// frame) is refused and the page stays as it is. New windows are never made.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The page's script API opens links meant for a new window; the
    // window never makes another one.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const NavigationVerdict verdict =
      judge_navigation(uri != nullptr ? uri : "", webkit_navigation_action_is_user_gesture(action));
  if (verdict == NavigationVerdict::Allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::OpenOutside) {
    launch_url(uri, [](Reply result) {
      if (!result) g_warning("could not open a link: %s", result.error().c_str());
    });
  }
  return TRUE;
}

// One call from the page: answered by the bridge (bridge.cpp), which hands
// the window's own operations back to run_operation.
gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  answer_call(value, reply, w->web_view_, w->context_,
              [w](Operation op, const Json& args, ReplyFn done) { w->run_operation(op, args, std::move(done)); });
  return TRUE;
}

}  // namespace kelvane::shell
