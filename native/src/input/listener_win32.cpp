#include <windows.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "input/hook_listener_win32.hpp"
#include "input/listener.hpp"

namespace kelvane::input {

namespace {
std::atomic<ListenerState> g_state{ListenerState::NotStarted};

LRESULT CALLBACK keyboard_proc(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) process_counters().count(keyboard_hook_kind(message));
  return CallNextHookEx(nullptr, code, message, data);
}

LRESULT CALLBACK mouse_proc(int code, WPARAM message, LPARAM data) {
  if (code == HC_ACTION) process_counters().count(mouse_hook_kind(message));
  return CallNextHookEx(nullptr, code, message, data);
}

void run_hooks() {
  HINSTANCE self = GetModuleHandleW(nullptr);
  HHOOK keyboard = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_proc, self, 0);
  if (keyboard == nullptr) {
    g_state.store(ListenerState::Stopped);
    return;
  }
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_proc, self, 0);
  if (mouse == nullptr) {
    UnhookWindowsHookEx(keyboard);
    g_state.store(ListenerState::Stopped);
    return;
  }
  g_state.store(ListenerState::Listening);
  // Nothing is ever posted to this thread: the wait lasts as long as the
  // process, and the hook procedures run inside it.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  UnhookWindowsHookEx(mouse);
  UnhookWindowsHookEx(keyboard);
  g_state.store(ListenerState::Stopped);
}

}  // namespace

InputKind keyboard_hook_kind(WPARAM message) noexcept {
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: return InputKind::KeyDown;
    case WM_KEYUP:
    case WM_SYSKEYUP: return InputKind::KeyUp;
    default: return InputKind::Ignored;
  }
}

InputKind mouse_hook_kind(WPARAM message) noexcept {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_XBUTTONDOWN: return InputKind::ButtonDown;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
    case WM_XBUTTONUP: return InputKind::ButtonUp;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: return InputKind::Wheel;
    case WM_MOUSEMOVE: return InputKind::PointerMove;
    default: return InputKind::Ignored;
  }
}

bool start_listener() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (g_state.load() != ListenerState::NotStarted) return true;
  g_state.store(ListenerState::Starting);
  try {
    std::thread(run_hooks).detach();
  } catch (const std::system_error&) {
    g_state.store(ListenerState::NotStarted);
    return false;
  }
  return true;
}

ListenerState listener_state() noexcept { return g_state.load(); }

// The hooks see every keyboard and mouse of the desktop: full counts, as the
// input devices give them on Linux.
ActivitySource activity_source() noexcept {
  return g_state.load() == ListenerState::Listening ? ActivitySource::InputDevices : ActivitySource::None;
}

}  // namespace kelvane::input
