// Routes with one wrapper around every handler: the request is logged, fault
// rules are applied, the database is locked for the handler, and whatever the
// handler throws becomes a JSON answer instead of ending the server. Every
// answer carries the CORS headers the tracker's page needs; preflights are
// answered on any path.
#pragma once

#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app.hpp"

namespace devstack {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Router {
 public:
  // `listener` names the server in the request log ("http" or "https").
  Router(App& app, httplib::Server& server, const char* listener);

  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  void put(const std::string& pattern, Handler h);
  void patch(const std::string& pattern, Handler h);
  void del(const std::string& pattern, Handler h);

 private:
  httplib::Server::Handler wrap(Handler h);
  App& app_;
  httplib::Server& server_;
  const char* listener_;
};

void send_json(httplib::Response& res, int status, const nlohmann::json& body);

// The member's bearer token and the API key, checked: throws 401 answers.
void require_apikey(const App& app, const httplib::Request& req);

// Releases the database lock the handler holds for as long as it lives, for
// slow work that touches no data (password hashing), so that other requests
// go on meanwhile; takes the lock again at the end.
class DbUnlocked {
 public:
  DbUnlocked();
  ~DbUnlocked();
  DbUnlocked(const DbUnlocked&) = delete;
  DbUnlocked& operator=(const DbUnlocked&) = delete;
};

// Printed one line per request on stdout.
void log_line(const httplib::Request& req, const httplib::Response& res);

}  // namespace devstack
