#include "shots/screen_win32.hpp"

#include <windows.h>

#include <cstring>

#include "lib/win32_text.hpp"
#include "shots/shot_spool.hpp"

namespace kelvane::shots {
namespace {

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
  auto& monitors = *reinterpret_cast<std::vector<MonitorRect>*>(list);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  MonitorRect rect{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right - info.rcMonitor.left,
                   info.rcMonitor.bottom - info.rcMonitor.top};
  // The display mode tells the physical pixels even where this process is
  // not aware of the monitor's scaling (the rectangle is then scaled down).
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode) && mode.dmPelsWidth > 0 &&
      mode.dmPelsHeight > 0) {
    rect.x = mode.dmPosition.x;
    rect.y = mode.dmPosition.y;
    rect.width = static_cast<int>(mode.dmPelsWidth);
    rect.height = static_cast<int>(mode.dmPelsHeight);
  }
  monitors.push_back(rect);
  return TRUE;
}

class Win32Screen final : public Screen {
 public:
  Result<std::vector<MonitorRect>> monitors() override {
    std::vector<MonitorRect> list;
    if (!EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list))) {
      return make_error(win32::last_error("list the monitors"));
    }
    return list;
  }

  std::optional<Bitmap> capture(const MonitorRect& monitor) override {
    if (monitor.width <= 0 || monitor.height <= 0) return std::nullopt;
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return std::nullopt;
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = monitor.width;
    format.bmiHeader.biHeight = -monitor.height;  // top-down rows
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP section = memory != nullptr ? CreateDIBSection(screen, &format, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    std::optional<Bitmap> picture;
    if (section != nullptr && bits != nullptr) {
      HGDIOBJ previous = SelectObject(memory, section);
      if (BitBlt(memory, 0, 0, monitor.width, monitor.height, screen, monitor.x, monitor.y, SRCCOPY | CAPTUREBLT)) {
        GdiFlush();
        Bitmap out(monitor.width, monitor.height);
        std::memcpy(out.data(), bits, out.size_bytes());
        // A 32-bit DIB is B, G, R and a fourth byte GDI leaves 0: opaque.
        for (std::size_t i = 3; i < out.size_bytes(); i += 4) out.data()[i] = 0xFF;
        picture = std::move(out);
      }
      SelectObject(memory, previous);
    }
    if (section != nullptr) DeleteObject(section);
    if (memory != nullptr) DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return picture;
  }
};

}  // namespace

Result<std::unique_ptr<Screen>> open_win32_screen() { return std::unique_ptr<Screen>(new Win32Screen()); }

// The interactive desktop always offers GDI; a session without one (a
// service, the secure desktop) fails per monitor and so answers the refusal.
Result<std::unique_ptr<Screen>> open_screen() { return open_win32_screen(); }

bool screen_capture_offered() { return GetSystemMetrics(SM_CMONITORS) > 0; }

}  // namespace kelvane::shots
