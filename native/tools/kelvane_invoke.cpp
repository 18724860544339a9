// kelvane-invoke NAME [JSON]: runs one bridge command from a shell through the
// same dispatcher and data folder as the tracker. Prints the JSON reply on
// stdout (exit 0) or the rejection text on stderr (exit 1). For developers and
// tests; not installed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>

#include "lib/app_paths.hpp"
#include "lib/dispatcher.hpp"
#include "lib/json_depth.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: kelvane-invoke NAME [JSON-OBJECT]\n";
    return 2;
  }
  kelvane::Json args = kelvane::Json::object();
  if (argc == 3) {
    if (kelvane::json_nests_too_deep<kelvane::Json>(argv[2])) {
      std::cerr << "kelvane-invoke: arguments are not usable: " << kelvane::kJsonTooDeepMessage << "\n";
      return 2;
    }
    try {
      args = kelvane::Json::parse(argv[2]);
    } catch (const kelvane::Json::parse_error& e) {
      std::cerr << "kelvane-invoke: arguments are not JSON: " << e.what() << "\n";
      return 2;
    }
  }
  kelvane::AppHandle app;
  app.data_dir = kelvane::app_data_dir();
  char exe[4096];
  if (ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0) {
    exe[n] = '\0';
    app.executable = exe;
  }
  app.exit_process = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };

  std::promise<kelvane::Reply> reply;
  kelvane::dispatch(kelvane::command_table(), argv[1], args, app,
                    [&reply](kelvane::Reply r) { reply.set_value(std::move(r)); });
  kelvane::Reply result = reply.get_future().get();
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::cout << result.value().dump() << "\n";
  return 0;
}
