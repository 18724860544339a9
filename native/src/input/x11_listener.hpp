// The listener's X11 event source: XInput2 raw events on the root window.
//
// Raw events reach a client whatever window has the focus and even while
// another client holds a grab (from XI 2.1 on; we declare 2.2), and they are
// not altered by pointer acceleration or button mapping. Only presses and
// motion are selected: releases count nothing, so the thread never wakes for
// them.
#pragma once

#include <atomic>

#include "input/counters.hpp"
#include "input/listener.hpp"

namespace kelvane::input {

// Reduces one raw event to what the counters need. `valuator_mask` is the
// event's valuator mask (`mask_len` bytes). Buttons 1–3 and the side buttons
// 8, 9 are presses; 4–7 are wheel notches (vertical and horizontal); other
// button numbers count nothing. A raw motion is a pointer move only when it
// carries the x or y axis (valuators 0 and 1): smooth-scrolling devices send
// motion with nothing but their scroll axes, and the wheel notch emulated from
// it already counts as a press of buttons 4–7.
InputKind raw_event_kind(int evtype, int detail, const unsigned char* valuator_mask, int mask_len) noexcept;

// Runs once on the starting thread, before the listener thread exists.
void prepare_x11_listener();

// The listener thread's body: opens its own connection to the display named
// by $DISPLAY, selects raw events and counts them until the process ends. On
// any failure to set up it stores Stopped and returns.
void run_x11_listener(InputCounters& counters, std::atomic<ListenerState>& state);

}  // namespace kelvane::input
