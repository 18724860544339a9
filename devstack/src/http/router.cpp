#include "http/router.hpp"

#include <cctype>
#include <cstdio>
#include <mutex>

#include "db/db.hpp"
#include "http/errors.hpp"
#include "http/server.hpp"

namespace devstack {
namespace {

using nlohmann::json;

thread_local int64_t current_log_seq = 0;
// The database lock held for the handler running on this thread.
thread_local std::unique_lock<std::mutex>* held_db_lock = nullptr;

// The JSON library checks UTF-8 as it writes a string out.
bool valid_utf8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// Text from the request that handlers store or compare (the decoded path, the
// query parameters) must be UTF-8: the database and every JSON answer hold text
// as UTF-8, and a name stored with other bytes could not be answered later.
bool request_text_is_utf8(const httplib::Request& req) {
  if (!valid_utf8(req.path)) return false;
  for (const auto& [key, value] : req.params) {
    if (!valid_utf8(key) || !valid_utf8(value)) return false;
  }
  return true;
}

ApiError not_utf8(const httplib::Request& req) {
  if (req.path.rfind("/storage/", 0) == 0) {
    return storage_error(400, "400", "InvalidKey", "Invalid key: the request is not valid UTF-8");
  }
  return rest_error(400, "22021", "invalid byte sequence for encoding \"UTF8\"");
}

// Headers the page sends to the backend and the website; a preflight must
// name them one by one (a "*" is not honoured everywhere).
constexpr const char* kAllowHeaders =
    "content-type, apikey, authorization, prefer, x-upsert, x-kelvane-device, x-kelvane-app, "
    "x-kelvane-device-name, x-kelvane-os, x-client-info, accept, accept-profile, content-profile, "
    "cache-control, pragma, range";

httplib::Headers cors_headers() {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Expose-Headers", "Content-Range, Preference-Applied, Content-Length"}};
}

// devstack answers only for this computer: a Host header that names any
// other (a web page that rebinds its own name to 127.0.0.1) is refused, so
// no page in the member's browser can reach it under a name of its own.
bool loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.front() == '[') {
    const auto end = host.find(']');
    if (end == std::string::npos) return false;
    const std::string rest = host.substr(end + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
      return false;
    return host.substr(1, end - 1) == "::1";
  }
  if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    host.resize(colon);
  }
  return host == "localhost" || host == "127.0.0.1";
}

void answer_error(httplib::Response& res, int status, const json& body) {
  res.headers.erase("Content-Type");
  send_json(res, status, body);
}

json db_error_body(const DbError& e, int& status) {
  std::string msg = e.what();
  if (e.is_constraint()) {
    if (msg.find("UNIQUE") != std::string::npos || msg.find("PRIMARY KEY") != std::string::npos) {
      status = 409;
      return json{{"code", "23505"},
                  {"details", msg},
                  {"hint", nullptr},
                  {"message", "duplicate key value violates unique constraint"}};
    }
    status = 400;
    if (msg.find("NOT NULL") != std::string::npos) {
      return json{{"code", "23502"},
                  {"details", msg},
                  {"hint", nullptr},
                  {"message", "null value violates not-null constraint"}};
    }
    return json{{"code", "23514"},
                {"details", msg},
                {"hint", nullptr},
                {"message", "new row violates check constraint"}};
  }
  status = 500;
  return json{{"code", "XX000"}, {"details", msg}, {"hint", nullptr}, {"message", "database error"}};
}

}  // namespace

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Text that is not UTF-8 (a database written before such input was
  // refused) is answered with replacement characters rather than failing.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

DbUnlocked::DbUnlocked() {
  if (held_db_lock) held_db_lock->unlock();
}
DbUnlocked::~DbUnlocked() {
  if (held_db_lock) held_db_lock->lock();
}

void require_apikey(const App& app, const httplib::Request& req) {
  if (!req.has_header("apikey")) {
    throw ApiError(401, json{{"message", "No API key found in request"},
                             {"hint", "No `apikey` request header or url param was found."}});
  }
  if (req.get_header_value("apikey") != app.options.publishable_key) {
    throw ApiError(401, json{{"message", "Invalid API key"},
                             {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
  }
}

void log_line(const httplib::Request& req, const httplib::Response& res) {
  // The path only: query strings can carry signed-link tokens.
  // Control characters from a decoded path must not forge log lines.
  std::string path = req.path.substr(0, 300);
  for (auto& c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  static std::mutex out;
  std::lock_guard lock(out);
  std::printf("%s %s %d\n", req.method.c_str(), path.c_str(), res.status);
  std::fflush(stdout);
}

Router::Router(App& app, httplib::Server& server, const char* listener)
    : app_(app), server_(server), listener_(listener) {
  server_.set_default_headers(cors_headers());
  server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!loopback_host(req.get_header_value("Host"))) {
      res.headers.erase("Access-Control-Allow-Origin");
      res.headers.erase("Access-Control-Expose-Headers");
      send_json(res, 421, json{{"message", "devstack answers only for localhost and 127.0.0.1"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // The admin API (the request log holds sign-in passwords) is for the
    // tests' own clients, never for a page in a browser.
    if (req.path.rfind("/__admin", 0) == 0) {
      res.headers.erase("Access-Control-Allow-Origin");
      res.headers.erase("Access-Control-Expose-Headers");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.Options(".*", wrap([](const httplib::Request&, httplib::Response& res) {
                    res.status = 204;
                    res.set_header("Access-Control-Allow-Methods",
                                   "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
                    res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
                    res.set_header("Access-Control-Max-Age", "600");
                  }));
  // Anything no route matched, and the library's own refusals, get a JSON body.
  server_.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (current_log_seq == 0) current_log_seq = app_.log.record(req, listener_);
        if (res.status == 404) {
          send_json(res, 404, json{{"message", "no route for " + req.method + " " + req.path}});
        } else {
          send_json(res, res.status, json{{"message", "request refused"}, {"status", res.status}});
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    app_.log.set_status(current_log_seq, res.status);
    current_log_seq = 0;
    log_line(req, res);
  });
  server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answer_error(res, 500, json{{"message", "internal error"}});
  });
}

httplib::Server::Handler Router::wrap(Handler h) {
  return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    request_fully_read();
    current_log_seq = app_.log.record(req, listener_);
    // The logger runs only after the answer is on the wire, so a client that
    // reads the request log right after its answer could find no status yet:
    // record it as soon as the handler has decided.
    struct StatusNow {
      RequestLog& log;
      int64_t seq;
      const httplib::Response& res;
      ~StatusNow() { log.set_status(seq, res.status); }
    } status_now{app_.log, current_log_seq, res};
    bool admin = req.path.rfind("/__admin", 0) == 0;
    if (!admin) {
      auto outcome = app_.faults.apply(req, res, app_.stopping);
      if (outcome != FaultOutcome::None) return;
    }
    try {
      if (!request_text_is_utf8(req)) throw not_utf8(req);
      std::unique_lock lock(app_.db->mutex());
      struct Held {
        explicit Held(std::unique_lock<std::mutex>& l) { held_db_lock = &l; }
        ~Held() { held_db_lock = nullptr; }
      } held(lock);
      h(req, res);
    } catch (const ApiError& e) {
      answer_error(res, e.status, e.body);
    } catch (const DbError& e) {
      int status = 500;
      json body = db_error_body(e, status);
      answer_error(res, status, body);
    } catch (const json::exception& e) {
      answer_error(res, 400,
                   json{{"code", "PGRST102"},
                        {"details", e.what()},
                        {"hint", nullptr},
                        {"message", "Empty or invalid json"}});
    } catch (const std::exception& e) {
      answer_error(res, 500, json{{"message", "internal error"}, {"details", e.what()}});
    }
  };
}

void Router::get(const std::string& p, Handler h) { server_.Get(p, wrap(std::move(h))); }
void Router::post(const std::string& p, Handler h) { server_.Post(p, wrap(std::move(h))); }
void Router::put(const std::string& p, Handler h) { server_.Put(p, wrap(std::move(h))); }
void Router::patch(const std::string& p, Handler h) { server_.Patch(p, wrap(std::move(h))); }
void Router::del(const std::string& p, Handler h) { server_.Delete(p, wrap(std::move(h))); }

}  // namespace devstack
