// kelvane-invoke.exe NAME [JSON]: runs one bridge command from a command
// prompt through the same dispatcher and data folder as the tracker, as
// kelvane-invoke does on Linux. The arguments are read as UTF-16 (the ANSI
// code page could not carry a token's every character) and the reply is
// printed as UTF-8: the JSON reply on stdout (exit 0) or the rejection text
// on stderr (exit 1).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "lib/app_paths.hpp"
#include "lib/dispatcher.hpp"
#include "lib/json_depth.hpp"
#include "lib/win32_text.hpp"

namespace {

void write_to(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2 || argc > 3) {
    write_to(stderr, "usage: kelvane-invoke NAME [JSON-OBJECT]\n");
    return 2;
  }
  std::optional<std::string> name = kelvane::win32::narrow(argv[1]);
  std::optional<std::string> text = argc == 3 ? kelvane::win32::narrow(argv[2]) : std::string("{}");
  if (!name || !text) {
    write_to(stderr, "kelvane-invoke: arguments are not valid UTF-16\n");
    return 2;
  }
  if (kelvane::json_nests_too_deep<kelvane::Json>(*text)) {
    write_to(stderr, std::string("kelvane-invoke: arguments are not usable: ") + std::string(kelvane::kJsonTooDeepMessage) + "\n");
    return 2;
  }
  kelvane::Json args;
  try {
    args = kelvane::Json::parse(*text);
  } catch (const kelvane::Json::parse_error& e) {
    write_to(stderr, std::string("kelvane-invoke: arguments are not JSON: ") + e.what() + "\n");
    return 2;
  }
  kelvane::AppHandle app;
  app.data_dir = kelvane::app_data_dir();
  wchar_t exe[32768];
  if (DWORD n = GetModuleFileNameW(nullptr, exe, 32768); n > 0 && n < 32768) app.executable = std::wstring(exe, n);
  app.exit_process = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };

  std::promise<kelvane::Reply> reply;
  kelvane::dispatch(kelvane::command_table(), *name, args, app,
                    [&reply](kelvane::Reply r) { reply.set_value(std::move(r)); });
  kelvane::Reply result = reply.get_future().get();
  if (!result) {
    write_to(stderr, result.error() + "\n");
    return 1;
  }
  write_to(stdout, result.value().dump() + "\n");
  return 0;
}
