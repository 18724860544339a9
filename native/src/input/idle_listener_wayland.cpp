// Idle notifications on the Wayland display, one per second of input at
// most: a notification with a one-second timeout on the first seat.
#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "input/idle_listener.hpp"
#include "input/idle_seconds.hpp"
#include "protocols/ext-idle-notify-v1-client.h"
#include "protocols/idle-client.h"

namespace kelvane::input {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct IdleWatch {
  InputCounters* counters = nullptr;
  IdleSeconds seconds;
  wl_seat* seat = nullptr;
  ext_idle_notifier_v1* notifier = nullptr;
  org_kde_kwin_idle* kde_idle = nullptr;

  void add(std::uint64_t active_seconds) {
    for (; active_seconds > 0; --active_seconds) counters->count(InputKind::ActiveSecond);
  }
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* watch = static_cast<IdleWatch*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && watch->seat == nullptr) {
    watch->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0) {
    watch->notifier = static_cast<ext_idle_notifier_v1*>(
        wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
  } else if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0) {
    watch->kde_idle =
        static_cast<org_kde_kwin_idle*>(wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
  }
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener{on_global, on_global_remove};

void on_idled(void* data, ext_idle_notification_v1*) {
  auto* watch = static_cast<IdleWatch*>(data);
  watch->add(watch->seconds.idled(now_ms()));
}
void on_resumed(void* data, ext_idle_notification_v1*) {
  auto* watch = static_cast<IdleWatch*>(data);
  watch->add(watch->seconds.resumed(now_ms()));
}
const ext_idle_notification_v1_listener kExtListener{on_idled, on_resumed};

void on_kde_idle(void* data, org_kde_kwin_idle_timeout*) { on_idled(data, nullptr); }
void on_kde_resumed(void* data, org_kde_kwin_idle_timeout*) { on_resumed(data, nullptr); }
const org_kde_kwin_idle_timeout_listener kKdeListener{on_kde_idle, on_kde_resumed};

// Reads and dispatches the display's events, waking at least every quarter
// second to count an active stretch that goes on. Answers when the
// connection breaks.
void dispatch_until_broken(wl_display* display, IdleWatch& watch) {
  const int fd = wl_display_get_fd(display);
  for (;;) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return;
    }
    wl_display_flush(display);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 250) > 0) {
      if (wl_display_read_events(display) < 0) return;
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return;
    watch.add(watch.seconds.tick(now_ms()));
  }
}

}  // namespace

bool run_wayland_idle_listener(InputCounters& counters, std::atomic<ListenerState>& state) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return false;
  IdleWatch watch;
  watch.counters = &counters;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &watch);
  bool offered = wl_display_roundtrip(display) >= 0 && watch.seat != nullptr &&
                 (watch.notifier != nullptr || watch.kde_idle != nullptr);
  if (offered) {
    if (watch.notifier != nullptr) {
      ext_idle_notification_v1* notification =
          ext_idle_notifier_v1_get_idle_notification(watch.notifier, kIdleTimeoutMs, watch.seat);
      ext_idle_notification_v1_add_listener(notification, &kExtListener, &watch);
    } else {
      org_kde_kwin_idle_timeout* timeout =
          org_kde_kwin_idle_get_idle_timeout(watch.kde_idle, watch.seat, kIdleTimeoutMs);
      org_kde_kwin_idle_timeout_add_listener(timeout, &kKdeListener, &watch);
    }
    offered = wl_display_roundtrip(display) >= 0;
    // The round trip's answer comes after the desktop made the notification.
    if (offered) watch.seconds.armed(now_ms());
  }
  if (!offered) {
    wl_display_disconnect(display);
    return false;
  }
  state.store(ListenerState::Listening);
  dispatch_until_broken(display, watch);
  // The compositor went away (the session ends): nothing more to count.
  wl_display_disconnect(display);
  state.store(ListenerState::Stopped);
  return true;
}

}  // namespace kelvane::input
