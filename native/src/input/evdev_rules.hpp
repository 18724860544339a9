// The counting rules for the kernel's input devices (evdev), apart from the
// devices themselves so that they can be checked on recorded event streams.
//
// The table is the X11 listener's: a key press and each repeat of a held key
// count in `key`; a press of a left, right, middle or side button and each
// wheel step in `mouse`; pointer motion only in `any`, once per motion frame
// (the events between two SYN_REPORTs), however many axes moved. Which key or
// button it was is looked at only to sort the event and never kept.
#pragma once

#include <cstdint>

#include "input/counters.hpp"

namespace kelvane::input {

// One device's stream. The kernel reports a frame's axes one by one and
// closes the frame with SYN_REPORT; after SYN_DROPPED it throws events away
// until the next SYN_REPORT, and so does this.
class EvdevFrames {
 public:
  // Feeds one event (the type, code and value of a struct input_event).
  void feed(std::uint16_t type, std::uint16_t code, std::int32_t value, InputCounters& counters) noexcept;

 private:
  bool moved_ = false;
  bool dropped_ = false;
};

}  // namespace kelvane::input
