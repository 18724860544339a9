#include "input/counters.hpp"

namespace kelvane::input {

CounterEffect counter_effect(InputKind kind) noexcept {
  switch (kind) {
    case InputKind::KeyDown:
      return {.mouse = false, .key = true, .any = true};
    case InputKind::ButtonDown:
    case InputKind::Wheel:
      return {.mouse = true, .key = false, .any = true};
    case InputKind::PointerMove:
    case InputKind::ActiveSecond:
      return {.mouse = false, .key = false, .any = true};
    case InputKind::KeyUp:
    case InputKind::ButtonUp:
    case InputKind::Ignored:
      break;
  }
  return {};
}

// Sequentially consistent increments and loads: on x86 they cost the same as
// relaxed ones and keep the stated order (specific counter before `any`)
// visible to the reader.
void InputCounters::count(InputKind kind) noexcept {
  const CounterEffect effect = counter_effect(kind);
  if (effect.mouse) mouse_.fetch_add(1);
  if (effect.key) key_.fetch_add(1);
  if (effect.any) any_.fetch_add(1);
}

void InputCounters::count(InputKind kind, std::uint32_t times) noexcept {
  const CounterEffect effect = counter_effect(kind);
  if (effect.mouse) mouse_.fetch_add(times);
  if (effect.key) key_.fetch_add(times);
  if (effect.any) any_.fetch_add(times);
}

CounterValues InputCounters::read() const noexcept {
  CounterValues v;
  v.mouse = mouse_.load();
  v.key = key_.load();
  v.any = any_.load();
  return v;
}

InputCounters& process_counters() noexcept {
  static InputCounters counters;
  return counters;
}

}  // namespace kelvane::input
