// The three process-wide input counters and the rule that feeds them.
//
// The counters count events and nothing else: never which key was pressed or
// where the pointer is. They start at 0 with the process and are only ever
// incremented by one, by the listener thread; the bridge reads them on the UI
// thread without a lock. An event that touches two counters increments them
// one after the other (the specific one first, then `any`), not as one unit,
// so a reader may see the first increment without the second; callers that
// subtract two readings clamp at zero.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane::input {

// What the platform's event source saw, already reduced to what counts.
enum class InputKind : std::uint8_t {
  KeyDown,  // any key, modifiers included
  KeyUp,
  ButtonDown,  // left, right, middle or a side (back/forward) button
  ButtonUp,
  Wheel,  // one wheel notch, vertical or horizontal
  PointerMove,
  // A second in which the desktop saw input without telling which: where
  // only idle notifications are offered, this is all that is known.
  ActiveSecond,
  Ignored,  // anything else the source delivers
};

// Which counters one event increments.
struct CounterEffect {
  bool mouse = false;
  bool key = false;
  bool any = false;
  friend bool operator==(const CounterEffect&, const CounterEffect&) = default;
};

CounterEffect counter_effect(InputKind kind) noexcept;

struct CounterValues {
  std::uint64_t mouse = 0;
  std::uint64_t key = 0;
  std::uint64_t any = 0;
  friend bool operator==(const CounterValues&, const CounterValues&) = default;
};

class InputCounters {
 public:
  // Applies the rule to one event. Only atomic increments: it runs on the
  // listener thread for every event and must neither block nor allocate.
  void count(InputKind kind) noexcept;
  // The same for `times` events of one kind at once (a wheel event of
  // several notches): one addition per counter.
  void count(InputKind kind, std::uint32_t times) noexcept;

  // Reads `mouse`, then `key`, then `any`; not one snapshot (see above).
  CounterValues read() const noexcept;

 private:
  std::atomic<std::uint64_t> mouse_{0};
  std::atomic<std::uint64_t> key_{0};
  std::atomic<std::uint64_t> any_{0};
};

// The counters of this process, fed by the listener thread.
InputCounters& process_counters() noexcept;

}  // namespace kelvane::input
