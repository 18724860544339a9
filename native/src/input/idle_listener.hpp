// The listener's fallback sources where the input devices cannot be read:
// the desktop's own idle notifications. They tell that input happened, not
// how much, so only `any` advances, by one for each second known to have had
// input (input/idle_seconds.hpp); `mouse` and `key` stay as they are.
//
//   - Wayland: ext-idle-notify-v1, else the older org_kde_kwin_idle, on the
//     session's display ($WAYLAND_DISPLAY);
//   - GNOME: org.gnome.Mutter.IdleMonitor on the session bus, asked once a
//     second for the time since the last input.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "input/counters.hpp"
#include "input/listener.hpp"

namespace kelvane::input {

// Each runs until the process ends or its source goes away. They answer
// false at once, storing nothing, when the source is not offered; once the
// source is watched they store Listening.
bool run_wayland_idle_listener(InputCounters& counters, std::atomic<ListenerState>& state);
bool run_mutter_idle_listener(InputCounters& counters, std::atomic<ListenerState>& state);

// Mutter's rule: asked `since_last_ask_ms` after the previous question, an
// idle time shorter than that means input came in between.
inline bool input_since_last_ask(std::int64_t since_last_ask_ms, std::uint64_t idle_ms) {
  return since_last_ask_ms > 0 && idle_ms < static_cast<std::uint64_t>(since_last_ask_ms);
}

}  // namespace kelvane::input
