// A test program holding the single-instance guard: the first one prints
// "primary" and waits; a later one hands over and prints "handed over"; the
// first then prints "handover" and ends.
#include <cstdio>

#include "app/single_instance_win32.hpp"

int main() {
  std::unique_ptr<kelvane::app::Win32InstanceGuard> held;
  const auto role = kelvane::app::Win32InstanceGuard::acquire(
      L"com.kelvane.tracker.test", [] {
        std::puts("handover");
        std::fflush(stdout);
        PostQuitMessage(0);
      },
      held);
  if (role == kelvane::app::Win32InstanceGuard::Role::HandedOver) {
    std::puts("handed over");
    return 0;
  }
  std::puts(held ? "primary" : "primary, unguarded");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
