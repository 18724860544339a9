// The foreground application on Windows: the foreground window → its process
// → the executable's full image path → the FileDescription of its version
// resource (else the file name without its extension) → the text rules of
// normalize_app_name. Packaged apps all run in ApplicationFrameHost.exe; for
// them the process of the frame's focus (or active) window is named instead.
#include <windows.h>
#include <dwmapi.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "input/foreground.hpp"
#include "input/text.hpp"
#include "lib/win32_text.hpp"

namespace kelvane::input {
namespace {

std::optional<std::wstring> executable_of(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  const BOOL read = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  if (!read) return std::nullopt;
  return std::wstring(path, size);
}

std::optional<std::wstring> file_description(const std::wstring& executable) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(executable.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(executable.c_str(), 0, size, info.data())) return std::nullopt;
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &length) ||
      length < sizeof(Translation)) {
    return std::nullopt;
  }
  wchar_t key[64];
  std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\FileDescription", translations[0].language,
                translations[0].code_page);
  wchar_t* text = nullptr;
  UINT chars = 0;
  if (!VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &chars) || text == nullptr) {
    return std::nullopt;
  }
  std::wstring description(text, chars);
  while (!description.empty() && description.front() == L'\0') description.erase(0, 1);
  while (!description.empty() && description.back() == L'\0') description.pop_back();
  if (description.empty()) return std::nullopt;
  return description;
}

std::optional<std::string> application_name(const std::wstring& executable) {
  std::optional<std::wstring> name = file_description(executable);
  if (!name) name = std::filesystem::path(executable).stem().wstring();
  return win32::narrow(*name);
}

bool is_frame_host(const std::wstring& executable) {
  return std::filesystem::path(executable).filename().wstring() == L"ApplicationFrameHost.exe";
}

}  // namespace

std::optional<std::string> process_application_name(pid_t pid) {
  std::optional<std::wstring> executable = executable_of(static_cast<DWORD>(pid));
  if (!executable) return std::nullopt;
  return application_name(*executable);
}

std::optional<std::string> active_app() {
  HWND window = GetForegroundWindow();
  RECT bounds{};
  if (window == nullptr ||
      (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds)) &&
       !GetWindowRect(window, &bounds))) {
    return std::nullopt;
  }
  DWORD pid = 0;
  const DWORD thread = GetWindowThreadProcessId(window, &pid);
  std::optional<std::wstring> executable = executable_of(pid);
  if (!executable) return std::nullopt;
  std::optional<std::string> raw = application_name(*executable);
  if (is_frame_host(*executable)) {
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (GetGUIThreadInfo(thread, &gui)) {
      HWND inner = gui.hwndFocus != nullptr ? gui.hwndFocus : gui.hwndActive;
      DWORD inner_pid = 0;
      if (inner != nullptr && GetWindowThreadProcessId(inner, &inner_pid) != 0) {
        if (std::optional<std::string> app = process_application_name(static_cast<pid_t>(inner_pid))) raw = app;
      }
    }
  }
  if (!raw) return std::nullopt;
  return normalize_app_name(*raw);
}

}  // namespace kelvane::input
