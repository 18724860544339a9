// The single-instance guard of the Windows host: a named mutex says whether
// another launch of this member's session runs, and a hidden message window
// of the first launch receives the later launch's handover as a copy-data
// message (WM_COPYDATA), on the thread that made it (the UI thread), which
// then restores, shows and focuses the main window. The message carries a
// fixed mark and nothing the first launch acts on: any program of the
// session may send it, and all it can do is bring the window forward.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace kelvane::app {

class Win32InstanceGuard {
 public:
  enum class Role { Primary, HandedOver };

  // `name` is the application id; the mutex is "Local\\<name>" (one per
  // logon session), the window class "<name>.instance". As primary, the
  // guard (kept in `held`) runs `on_handover` for each later launch while
  // the calling thread pumps its messages. As a later launch, hands over and
  // answers HandedOver; a primary that cannot be reached within `wait`
  // leaves this launch primary without a guard (better two windows than none).
  static Role acquire(const std::wstring& name, std::function<void()> on_handover,
                      std::unique_ptr<Win32InstanceGuard>& held, DWORD wait_ms = 3000);

  ~Win32InstanceGuard();
  Win32InstanceGuard(const Win32InstanceGuard&) = delete;
  Win32InstanceGuard& operator=(const Win32InstanceGuard&) = delete;

 private:
  Win32InstanceGuard() = default;
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l);

  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::wstring class_name_;
  std::function<void()> on_handover_;
};

}  // namespace kelvane::app
