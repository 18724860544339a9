// kelvane-devstack: the local backend of Kelvane Tracker. One process plays
// both outside parties the tracker talks to, the product website and the
// hosted backend (Auth, tables and functions, Storage), on SQLite, so that
// `make run` shows a working tracker and every end-to-end test has something
// real to talk to. It listens on 127.0.0.1 only.
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "admin/admin.hpp"
#include "app.hpp"
#include "auth/jwt.hpp"
#include "auth/routes.hpp"
#include "db/schema.hpp"
#include "http/server.hpp"
#include "kelvane/build_config.hpp"
#include "rest/routes.hpp"
#include "rpc/rpc.hpp"
#include "seed/seed.hpp"
#include "storage/storage.hpp"
#include "tls/selfsigned.hpp"
#include "util/time.hpp"
#include "website/api.hpp"
#include "website/pages.hpp"

namespace devstack {

int64_t App::calendar_now_ms() const {
  auto fixed = settings().clock_ms;
  return fixed ? *fixed : now_ms();
}

namespace {

bool make_dirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The token secret of this data folder, made once and kept readable by this
// user only, so tokens stay valid across restarts.
std::string load_or_create_secret(const std::string& data_dir) {
  std::string path = data_dir + "/jwt-secret";
  std::ifstream in(path);
  std::string secret;
  if (in && std::getline(in, secret) && secret.size() >= 32) return secret;
  secret = random_token(48);
  mode_t old = umask(077);
  std::ofstream out(path, std::ios::trunc);
  umask(old);
  out << secret << "\n";
  if (!out) std::fprintf(stderr, "kelvane-devstack: cannot keep the token secret in %s\n", path.c_str());
  return secret;
}

std::string generated_password() {
  // Easy to type: three groups of lower-case letters and digits.
  static const char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
  std::string pw;
  for (int i = 0; i < 12; ++i) {
    if (i && i % 4 == 0) pw += '-';
    pw += alphabet[randombytes_uniform(sizeof alphabet - 1)];
  }
  return pw;
}

// Connections the kernel queues for accepting, for bursts of clients.
constexpr int kBacklog = 128;

// Binds with SO_REUSEADDR only. The HTTP library's default also sets
// SO_REUSEPORT, which lets a second devstack bind the same port and take half
// of the first one's connections: tests that wait for a busy port would then
// talk to someone else's backend.
int bind_server(httplib::Server& server, int port) {
  errno = 0;
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  if (port == 0) return server.bind_to_any_port("127.0.0.1");
  return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

// With the system's reason when it is known (a port in use, most often).
void report_listen_failure(int port) {
  const int reason = errno;
  std::fprintf(stderr, "kelvane-devstack: cannot listen on 127.0.0.1:%d%s%s\n", port, reason ? ": " : "",
               reason ? std::strerror(reason) : "");
}

void print_config() {
  nlohmann::json cfg{{"api_base", kelvane::build::kApiBase},
                     {"web_base", kelvane::build::kWebBase},
                     {"publishable_key", kelvane::build::kPublishableKey},
                     {"update_endpoint", kelvane::build::kUpdateEndpoint},
                     {"version", kelvane::build::kVersion}};
  std::printf("%s\n", cfg.dump(2).c_str());
}

}  // namespace
}  // namespace devstack

int main(int argc, char** argv) {
  using namespace devstack;
  auto options = parse_options(argc, argv);
  if (!options) return 2;
  if (options->print_config) {
    print_config();
    return 0;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "kelvane-devstack: libsodium failed to start\n");
    return 1;
  }
  // Writes to a client that went away must fail, not end the process; the
  // stop signals are taken by one waiting thread (below) instead of a handler.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  App app(*options);
  if (!make_dirs(options->data_dir)) {
    std::fprintf(stderr, "kelvane-devstack: cannot create %s\n", options->data_dir.c_str());
    return 1;
  }
  app.jwt_secret =
      options->jwt_secret.empty() ? load_or_create_secret(options->data_dir) : options->jwt_secret;
  app.update_settings([&](Settings& s) { s.access_token_lifetime = options->access_token_lifetime; });
  try {
    app.db = std::make_unique<Db>(options->db_path);
    create_schema(*app.db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvane-devstack: %s\n", e.what());
    return 1;
  }

  // A thread per connection, so slow or idle clients never hold up others.
  auto pool = [] { return new ConnectionThreads(256); };
  DeadlineServer http(std::chrono::milliseconds(options->request_deadline_ms));
  http.new_task_queue = pool;
  http.set_payload_max_length(64u << 20);
  Router router(app, http, "http");
  add_website_api_routes(app, router);
  add_website_pages(app, router);
  add_auth_routes(app, router);
  add_rpc_routes(app, router);
  add_rest_routes(app, router);
  add_storage_routes(app, router);
  if (options->test_admin) add_admin_routes(app, router);

  int port = bind_server(http, options->port);
  if (port <= 0 || !http.widen_backlog(kBacklog)) {
    report_listen_failure(options->port);
    return 1;
  }
  app.api_base = "http://127.0.0.1:" + std::to_string(port);

  std::unique_ptr<DeadlineTlsServer> https;
  std::unique_ptr<Router> https_router;
  std::optional<TlsFiles> tls;
  int https_port = 0;
  if (options->https_port) {
    tls = ensure_tls_files(options->data_dir);
    if (!tls) return 1;
    https = std::make_unique<DeadlineTlsServer>(tls->server_cert.c_str(), tls->server_key.c_str(),
                                                std::chrono::milliseconds(options->request_deadline_ms));
    if (!https->is_valid()) {
      std::fprintf(stderr, "kelvane-devstack: cannot load the TLS certificate\n");
      return 1;
    }
    https->new_task_queue = pool;
    https_router = std::make_unique<Router>(app, *https, "https");
    add_public_object_routes(app, *https_router);
    https_port = bind_server(*https, *options->https_port);
    if (https_port <= 0 || !https->widen_backlog(kBacklog)) {
      report_listen_failure(*options->https_port);
      return 1;
    }
  }

  std::string demo_password;
  if (options->demo) {
    demo_password = options->demo_password.empty() ? generated_password() : options->demo_password;
    try {
      seed_demo(app, demo_password);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvane-devstack: demo seed failed: %s\n", e.what());
      return 1;
    }
  }

  std::string published;
  if (!options->publish_dir.empty()) {
    try {
      published = publish_release(app, options->publish_dir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvane-devstack: cannot publish %s: %s\n", options->publish_dir.c_str(), e.what());
      return 1;
    }
  }

  std::printf("listening on http://127.0.0.1:%d\n", port);
  if (https) {
    std::printf("listening on https://127.0.0.1:%d\n", https_port);
    std::printf("CA certificate: %s\n", tls->ca_cert.c_str());
  }
  std::printf("data: %s (database %s)\n", options->data_dir.c_str(), options->db_path.c_str());
  if (options->demo) std::printf("demo sign-in: @demo / %s\n", demo_password.c_str());
  if (options->test_admin) std::printf("test admin: %s/__admin/\n", app.api_base.c_str());
  if (!published.empty()) std::printf("offering the update to %s\n", published.c_str());
  std::fflush(stdout);

  std::thread http_thread([&] { http.listen_after_bind(); });
  std::thread https_thread([&] {
    if (https) https->listen_after_bind();
  });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  app.stopping = true;
  http.stop();
  if (https) https->stop();
  http_thread.join();
  https_thread.join();
  std::printf("stopped\n");
  return 0;
}
