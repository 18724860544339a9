#include "input/evdev_rules.hpp"

#include <linux/input.h>


namespace kelvane::input {

namespace {

// Keyboard keys fill the codes below the button ranges and the range after
// them (KEY_OK and up); the button ranges between belong to mice (BTN_MOUSE
// to BTN_TASK), joysticks, gamepads, tablets and touch surfaces, whose
// "buttons" other than a mouse's (a finger touching, a tool in range) are not
// presses of the member's.
InputKind key_kind(std::uint16_t code) noexcept {
  if (code < BTN_MISC || (code >= KEY_OK && code < BTN_DPAD_UP) ||
      (code > BTN_DPAD_RIGHT && code < BTN_TRIGGER_HAPPY))
    return InputKind::KeyDown;
  if (code >= BTN_MOUSE && code <= BTN_TASK) return InputKind::ButtonDown;
  return InputKind::Ignored;
}

bool is_motion_axis(std::uint16_t type, std::uint16_t code) noexcept {
  if (type == EV_REL) return code == REL_X || code == REL_Y;
  return code == ABS_X || code == ABS_Y || code == ABS_MT_POSITION_X || code == ABS_MT_POSITION_Y;
}

// A wheel that reports in finer units sends REL_WHEEL_HI_RES beside the
// classic REL_WHEEL notches; only the notches are steps.
bool is_wheel_axis(std::uint16_t code) noexcept { return code == REL_WHEEL || code == REL_HWHEEL; }

// A real wheel reports a few notches per event at most, however fast it
// spins; a device (or a forged uinput one) that reports more, up to
// INT32_MIN, counts this many, in one addition.
constexpr std::uint32_t kMaxWheelSteps = 16;

std::uint32_t wheel_steps(std::int32_t value) noexcept {
  const std::int64_t steps = value < 0 ? -static_cast<std::int64_t>(value) : value;
  return static_cast<std::uint32_t>(steps < kMaxWheelSteps ? steps : kMaxWheelSteps);
}

}  // namespace

void EvdevFrames::feed(std::uint16_t type, std::uint16_t code, std::int32_t value,
                       InputCounters& counters) noexcept {
  if (type == EV_SYN) {
    if (code == SYN_DROPPED) {
      dropped_ = true;
    } else if (code == SYN_REPORT) {
      if (moved_ && !dropped_) counters.count(InputKind::PointerMove);
      moved_ = false;
      dropped_ = false;
    }
    return;
  }
  if (dropped_) return;
  switch (type) {
    case EV_KEY:
      // 1 is a press, 2 a held key's repeat, 0 a release.
      if (value == 1 || value == 2) counters.count(key_kind(code));
      break;
    case EV_REL:
      if (is_wheel_axis(code)) {
        if (value != 0) counters.count(InputKind::Wheel, wheel_steps(value));
      } else if (value != 0 && is_motion_axis(type, code)) {
        moved_ = true;
      }
      break;
    case EV_ABS:
      if (is_motion_axis(type, code)) moved_ = true;
      break;
    default:
      break;
  }
}

}  // namespace kelvane::input
