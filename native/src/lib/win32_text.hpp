// Text at the Win32 border: the API speaks UTF-16, the modules UTF-8.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::win32 {

// UTF-8 → UTF-16; invalid UTF-8 becomes U+FFFD (the modules hand only valid text).
std::wstring widen(std::string_view text);

// UTF-16 → UTF-8; nullopt when `text` holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view text);

// A path as UTF-8, whatever the ANSI code page (path::string() would use it).
std::string path_text(const std::wstring& path);

// The system's message for an error code, with the code: "Access is denied. (5)".
std::string error_text(DWORD code);

// "<what> <path>: <message of GetLastError()>".
std::string last_error(std::string_view what, const std::wstring& path = {});

}  // namespace kelvane::win32
