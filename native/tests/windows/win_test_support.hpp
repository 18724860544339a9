// Helpers of the Windows tests: starting kelvane-invoke.exe (and other test
// programs beside the test) as a new process, with its output and exit code,
// and the per-user data folder they share.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "lib/app_paths.hpp"
#include "lib/win32_text.hpp"

namespace kelvane::wintest {

inline std::filesystem::path bin_dir() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path();
}

struct Outcome {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// The environment of this process with `changes` made: a value sets the
// variable, nullopt removes it.
inline std::wstring environment_with(const std::map<std::wstring, std::optional<std::wstring>>& changes) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring entry = p;
    const std::size_t eq = entry.find(L'=', 1);
    if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    for (auto it = vars.begin(); it != vars.end();) {
      it = _wcsicmp(it->first.c_str(), name.c_str()) == 0 ? vars.erase(it) : std::next(it);
    }
    if (value) vars[name] = *value;
  }
  std::wstring out;
  for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
  return out + L'\0';
}

inline std::wstring quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else {
      if (c == L'"') out.append(slashes + 1, L'\\');
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  return out + L"\"";
}

// Starts `program` with `args`; the handle of the started process, its
// output collected into files read back by finish().
class Process {
 public:
  Process(const std::filesystem::path& program, const std::vector<std::wstring>& args,
          const std::wstring* environment = nullptr) {
    static int counter = 0;
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    out_path_ = temp / (L"kelvane-test-" + tag + L".out");
    err_path_ = temp / (L"kelvane-test-" + tag + L".err");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(err_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring command = quote(program.wstring());
    for (const std::wstring& arg : args) command += L" " + quote(arg);
    started_ = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                              CREATE_UNICODE_ENVIRONMENT,
                              environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr, nullptr,
                              &startup, &info_);
    CloseHandle(out);
    CloseHandle(err);
  }
  Process(const Process&) = delete;
  ~Process() {
    if (started_) {
      if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 9);
      WaitForSingleObject(info_.hProcess, 10'000);
      CloseHandle(info_.hThread);
      CloseHandle(info_.hProcess);
    }
    std::error_code ec;
    std::filesystem::remove(out_path_, ec);
    std::filesystem::remove(err_path_, ec);
  }

  bool started() const { return started_; }
  DWORD pid() const { return info_.dwProcessId; }
  HANDLE handle() const { return info_.hProcess; }

  Outcome finish(DWORD timeout_ms = 60'000) {
    Outcome run;
    if (!started_) {
      run.exit_code = 0xFFFFFFFF;
      run.err = "could not start: " + win32::error_text(GetLastError());
      return run;
    }
    if (WaitForSingleObject(info_.hProcess, timeout_ms) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 124);
    GetExitCodeProcess(info_.hProcess, &run.exit_code);
    run.out = slurp(out_path_);
    run.err = slurp(err_path_);
    return run;
  }

 private:
  static std::string slurp(const std::filesystem::path& path) {
    std::string text;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    CloseHandle(f);
    return text;
  }

  std::filesystem::path out_path_, err_path_;
  PROCESS_INFORMATION info_{};
  BOOL started_ = FALSE;
};

// Runs one bridge command through kelvane-invoke.exe in a new process.
inline Outcome invoke(const std::string& name, const std::string& json = "{}", const std::wstring* environment = nullptr) {
  Process p(bin_dir() / L"kelvane-invoke.exe", {win32::widen(name), win32::widen(json)}, environment);
  Outcome run = p.finish();
  while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == '\r')) run.out.pop_back();
  while (!run.err.empty() && (run.err.back() == '\n' || run.err.back() == '\r')) run.err.pop_back();
  return run;
}

// Waits until `done()` holds or `limit` has passed; answers whether it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The data folder every kelvane-invoke.exe of this user shares, emptied.
inline std::filesystem::path fresh_data_dir() {
  const std::filesystem::path dir = app_data_dir();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return dir;
}

}  // namespace kelvane::wintest
