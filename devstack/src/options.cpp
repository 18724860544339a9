#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kelvane/build_config.hpp"

namespace devstack {
namespace {

constexpr const char* kUsage =
    "usage: kelvane-devstack [--data DIR] [--db PATH|:memory:] [--port N] [--https-port N|off]\n"
    "                        [--demo | --seed demo] [--demo-password PW] [--test-admin]\n"
    "                        [--publishable-key KEY] [--jwt-secret SECRET]\n"
    "                        [--access-token-lifetime SECONDS] [--request-deadline-ms MS]\n"
    "                        [--print-config] [--publish DIR]\n"
    "\n"
    "The local backend of Kelvane Tracker: the product website and the backend API\n"
    "on http://127.0.0.1:PORT (default 54321), public downloads also over HTTPS\n"
    "(default 54322). Port 0 picks a free port.\n"
    "  --data DIR           folder for the database, the token secret and the TLS files\n"
    "                       (default $XDG_DATA_HOME/kelvane-devstack)\n"
    "  --db PATH            database file, or :memory: to keep nothing\n"
    "  --demo, --seed demo  add the demo member @demo with workspaces and projects\n"
    "  --demo-password PW   the demo member's password (default: generated and printed)\n"
    "  --test-admin         expose /__admin/* (reset, seed, faults, request log): tests only\n"
    "  --publishable-key K  API key every backend request must carry (default: the build's)\n"
    "  --jwt-secret S       token signing secret (also KELVANE_DEVSTACK_JWT_SECRET;\n"
    "                       default: generated once and kept in the data folder)\n"
    "  --request-deadline-ms MS  time a client has to send a whole request (default 10000)\n"
    "  --print-config       print the build's base URLs and publishable key as JSON\n"
    "  --publish DIR        offer the release in DIR (scripts/release output: latest.json,\n"
    "                       the installer and its .minisig) as the public downloads\n";

bool parse_port(std::string_view text, int& out) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  out = v;
  return true;
}

std::string default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/kelvane-devstack";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/kelvane-devstack";
}

std::optional<Options> fail(const std::string& why) {
  std::fprintf(stderr, "kelvane-devstack: %s\n%s", why.c_str(), kUsage);
  return std::nullopt;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  o.publishable_key = kelvane::build::kPublishableKey;
  if (const char* s = std::getenv("KELVANE_DEVSTACK_JWT_SECRET")) o.jwt_secret = s;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--data") {
      if (!value(o.data_dir) || o.data_dir.empty()) return fail("--data needs a folder");
    } else if (arg == "--db") {
      if (!value(o.db_path) || o.db_path.empty()) return fail("--db needs a path or :memory:");
    } else if (arg == "--port") {
      if (!value(v) || !parse_port(v, o.port)) return fail("--port needs a port number");
    } else if (arg == "--https-port") {
      if (!value(v)) return fail("--https-port needs a port number or off");
      int p = 0;
      if (v == "off") {
        o.https_port.reset();
      } else if (parse_port(v, p)) {
        o.https_port = p;
      } else {
        return fail("--https-port needs a port number or off");
      }
    } else if (arg == "--demo") {
      o.demo = true;
    } else if (arg == "--seed") {
      if (!value(v) || v != "demo") return fail("--seed knows only: demo");
      o.demo = true;
    } else if (arg == "--demo-password") {
      if (!value(o.demo_password) || o.demo_password.size() < 6) {
        return fail("--demo-password needs at least 6 characters");
      }
    } else if (arg == "--test-admin") {
      o.test_admin = true;
    } else if (arg == "--publish") {
      if (!value(o.publish_dir) || o.publish_dir.empty()) return fail("--publish needs a release folder");
    } else if (arg == "--print-config") {
      o.print_config = true;
    } else if (arg == "--publishable-key") {
      if (!value(o.publishable_key) || o.publishable_key.empty())
        return fail("--publishable-key needs a key");
    } else if (arg == "--jwt-secret") {
      if (!value(o.jwt_secret) || o.jwt_secret.size() < 32) {
        return fail("--jwt-secret needs at least 32 characters");
      }
    } else if (arg == "--access-token-lifetime") {
      if (!value(v)) return fail("--access-token-lifetime needs seconds");
      char* end = nullptr;
      long s = std::strtol(v.c_str(), &end, 10);
      if (*end || s < 1 || s > 7 * 86400) return fail("--access-token-lifetime needs 1 to 604800 seconds");
      o.access_token_lifetime = static_cast<int>(s);
    } else if (arg == "--request-deadline-ms") {
      if (!value(v)) return fail("--request-deadline-ms needs milliseconds");
      char* end = nullptr;
      long ms = std::strtol(v.c_str(), &end, 10);
      if (*end || ms < 100 || ms > 600000) return fail("--request-deadline-ms needs 100 to 600000");
      o.request_deadline_ms = static_cast<int>(ms);
    } else {
      return fail("unknown argument " + std::string(arg));
    }
  }
  if (!o.jwt_secret.empty() && o.jwt_secret.size() < 32) {
    return fail("KELVANE_DEVSTACK_JWT_SECRET needs at least 32 characters");
  }
  if (o.data_dir.empty()) o.data_dir = default_data_dir();
  if (o.db_path.empty()) o.db_path = o.data_dir + "/devstack.db";
  return o;
}

}  // namespace devstack
