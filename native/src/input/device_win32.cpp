// Where the computer's name comes from on Windows: the process environment
// (read as UTF-16; a value that is not valid UTF-16 counts as unset, so the
// next source is asked) and the `hostname` command.
#include <windows.h>

#include <vector>

#include "input/device.hpp"
#include "lib/win32_text.hpp"

namespace kelvane::input {
namespace {

std::optional<std::string> read_environment(const char* variable) {
  const std::wstring name = win32::widen(variable);
  // The size asked for counts the terminator: a set, empty variable is 1.
  DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  value.resize(n);
  return win32::narrow(value);
}

// Runs `hostname` found on the search path, no shell involved, with its
// standard input and error on NUL and no console window of its own.
std::optional<std::string> run_hostname() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = write_end;
  startup.hStdError = null;
  PROCESS_INFORMATION process{};
  wchar_t command[] = L"hostname";
  const BOOL started =
      CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    CloseHandle(read_end);
    return std::nullopt;
  }
  std::string out;
  char buf[512];
  DWORD n = 0;
  while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(read_end);
  WaitForSingleObject(process.hProcess, 5000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return out;
}

}  // namespace

NameSources system_name_sources() { return NameSources{read_environment, run_hostname}; }

}  // namespace kelvane::input
