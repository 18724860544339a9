// The window "main": a frameless, fixed-size GTK window holding the page's web
// view. It answers the page's built-in operations (minimise, position, close,
// ...), raises the page's window events, and restores itself when a second
// launch hands over.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>

#include "lib/dispatcher.hpp"
#include "app/bridge_rules.hpp"
#include "app/shell.hpp"

namespace kelvane::shell {

class MainWindow {
 public:
  // Creates and shows the window with the start page. The object lives as
  // long as the window and deletes itself when the window is destroyed,
  // after calling `on_gone`.
  static MainWindow* create(GtkApplication* app, Context& context, std::function<void()> on_gone);

  WebKitWebView* web_view() const { return web_view_; }

  // Second-launch handover: un-minimise, show, focus.
  void hand_over();

  // Runs one built-in operation for the page; `done` is called once, on the
  // UI thread.
  void run_operation(Operation op, const Json& args, ReplyFn done);

 private:
  MainWindow(GtkApplication* app, Context& context, std::function<void()> on_gone);
  ~MainWindow();

  void focus();
  bool on_wayland() const;
  Json outer_position() const;
  Json outer_size() const;
  Json current_monitor() const;
  void start_dragging();
  void emit(const char* event, const Json& payload);
  void open_url(const Json& args, ReplyFn done);
  static void launch_url(const std::string& url, ReplyFn done);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility*, gpointer self);
  static gboolean on_button(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void report_page_dcl(WebKitWebView* view);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean reload_page(gpointer self);
  void show_page_failure();
  // With `offer_enable`, the strip carries a button that asks GNOME Shell
  // to turn the tracker's extension on.
  void show_notice(const std::string& text, bool offer_enable = false);
  static void on_notice_response(GtkInfoBar* bar, int response, gpointer label);
  void fit_page_above(GtkWidget* notice);
  static gboolean show_wayland_notice(gpointer self);
  static constexpr int kWaylandNoticePollMs = 100;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

  Context& context_;
  std::function<void()> on_gone_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  // Crashes of the page's web process, and the pending reload after one.
  CrashBackoff crashes_;
  guint reload_source_ = 0;
  guint wayland_notice_timer_ = 0;
  int wayland_notice_polls_ = 0;
  // Whether the page listens for these events; a new document starts without.
  bool wants_moved_ = false;
  bool wants_close_ = false;
  int last_x_ = INT32_MIN, last_y_ = INT32_MIN;
  // The window is wholly behind other windows (X11 without a compositor
  // says so); the page is then hidden as when minimised.
  bool covered_ = false;
  // The page failed for good and the shell's own message replaced it.
  bool page_failed_ = false;
  // The primary button press a drag region may turn into a window move.
  struct Press {
    bool down = false;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  } press_;
};

}  // namespace kelvane::shell
