// The Windows input listener: global low-level hooks (WH_KEYBOARD_LL, then
// WH_MOUSE_LL) owned by a thread of their own, whose message wait runs the
// hook procedures. The procedures count and pass every notification on; they
// never swallow input and never allocate.
#pragma once

#include <windows.h>

#include "input/counters.hpp"

namespace kelvane::input {

// What one low-level hook message is, for the counters.
InputKind keyboard_hook_kind(WPARAM message) noexcept;
InputKind mouse_hook_kind(WPARAM message) noexcept;

}  // namespace kelvane::input
