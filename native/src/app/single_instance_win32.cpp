#include "app/single_instance_win32.hpp"

namespace kelvane::app {
namespace {

// The copy-data mark of a handover ("KLVN").
constexpr ULONG_PTR kHandoverMark = 0x4B4C564E;

bool send_handover(const std::wstring& class_name, DWORD wait_ms) {
  const DWORD deadline = GetTickCount() + wait_ms;
  for (;;) {
    if (HWND primary = FindWindowExW(HWND_MESSAGE, nullptr, class_name.c_str(), nullptr)) {
      // This launch was just started by the member and may take the
      // foreground: the first launch may too, to bring its window forward.
      DWORD pid = 0;
      if (GetWindowThreadProcessId(primary, &pid) != 0) AllowSetForegroundWindow(pid);
      COPYDATASTRUCT data{kHandoverMark, 0, nullptr};
      DWORD_PTR answer = 0;
      if (SendMessageTimeoutW(primary, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                              wait_ms, &answer) != 0 &&
          answer == kHandoverMark) {
        return true;
      }
    }
    // The first launch may hold the mutex without its window yet.
    if (static_cast<LONG>(GetTickCount() - deadline) >= 0) return false;
    Sleep(10);
  }
}

}  // namespace

Win32InstanceGuard::Role Win32InstanceGuard::acquire(const std::wstring& name, std::function<void()> on_handover,
                                                     std::unique_ptr<Win32InstanceGuard>& held, DWORD wait_ms) {
  std::unique_ptr<Win32InstanceGuard> guard(new Win32InstanceGuard());
  guard->class_name_ = name + L".instance";
  guard->on_handover_ = std::move(on_handover);
  guard->mutex_ = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  const DWORD created = GetLastError();
  if (guard->mutex_ != nullptr && created == ERROR_ALREADY_EXISTS) {
    if (send_handover(guard->class_name_, wait_ms)) return Role::HandedOver;
    return Role::Primary;  // unguarded: the first launch did not answer
  }
  if (guard->mutex_ == nullptr) return Role::Primary;  // no guard could be made

  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = window_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = guard->class_name_.c_str();
  RegisterClassExW(&cls);
  guard->window_ = CreateWindowExW(0, guard->class_name_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   cls.hInstance, guard.get());
  held = std::move(guard);
  return Role::Primary;
}

LRESULT CALLBACK Win32InstanceGuard::window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == WM_COPYDATA) {
    auto* data = reinterpret_cast<COPYDATASTRUCT*>(l);
    auto* self = reinterpret_cast<Win32InstanceGuard*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (data == nullptr || data->dwData != kHandoverMark || self == nullptr) return 0;
    if (self->on_handover_) self->on_handover_();
    return static_cast<LRESULT>(kHandoverMark);
  }
  return DefWindowProcW(window, message, w, l);
}

Win32InstanceGuard::~Win32InstanceGuard() {
  if (window_ != nullptr) DestroyWindow(window_);
  if (!class_name_.empty()) UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

}  // namespace kelvane::app
