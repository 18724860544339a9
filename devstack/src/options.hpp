// The command line of kelvane-devstack.
#pragma once

#include <optional>
#include <string>

namespace devstack {

struct Options {
  std::string data_dir;                   // secrets, TLS files and (by default) the database
  std::string db_path;                    // empty: <data_dir>/devstack.db; ":memory:" keeps nothing
  int port = 54321;                       // 0 picks a free port
  std::optional<int> https_port = 54322;  // nullopt: no HTTPS listener
  bool demo = false;
  std::string demo_password;  // empty: generated at start
  bool test_admin = false;
  bool print_config = false;
  std::string publishable_key;
  std::string jwt_secret;  // empty: generated once per data folder
  int access_token_lifetime = 3600;
  int request_deadline_ms = 10000;  // a request must arrive whole within this
  std::string publish_dir;  // a release folder (latest.json + installers) put into `downloads` at start
};

// Parses argv; on a bad command line prints the reason and the usage to
// stderr and answers nullopt. `--help` prints the usage to stdout and exits.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace devstack
