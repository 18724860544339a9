// secret_probe OP DEADLINE_MS [TOKEN]: runs one refresh-token operation (save,
// load or clear) against the Secret Service with the given deadline, so the
// integration test can check a service that never answers without waiting
// for the product's deadline. Prints the JSON result, or the error text on
// stderr with exit status 1.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "credentials/secret_service.hpp"
#include "lib/json_args.hpp"

using namespace kelvane;
using namespace kelvane::credentials;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: secret_probe save|load|clear DEADLINE_MS [TOKEN]\n";
    return 2;
  }
  const std::string op = argv[1];
  SecretServiceStore store(std::chrono::milliseconds(std::atol(argv[2])));
  Status failed;
  Json result = nullptr;
  if (op == "save") {
    failed = save_refresh_token(store, argc > 3 ? argv[3] : "");
  } else if (op == "load") {
    Result<std::optional<std::string>> token = load_refresh_token(store);
    if (!token) {
      failed = std::move(token).take_error();
    } else if (token->has_value()) {
      result = **token;
    }
  } else {
    failed = clear_refresh_token(store);
  }
  if (!failed) {
    std::cerr << failed.error() << "\n";
    return 1;
  }
  std::cout << result.dump() << "\n";
  return 0;
}
