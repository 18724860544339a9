// Fault rules for tests: for the next N requests that match a method and a
// path prefix, answer a chosen status, wait first, drop the connection, or
// hang until the client gives up. Rules are checked in the order they were
// added; each request uses up one count of the first rule it matches.
#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace devstack {

struct FaultRule {
  int id = 0;
  std::string method;  // "" or "*": any method but OPTIONS
  std::string path;    // path prefix
  int remaining = 1;
  std::string action;  // "status", "delay", "reset" or "hang"
  int status = 503;
  nlohmann::json body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  int hang_ms = 120000;
};

enum class FaultOutcome { None, Answered, Dropped };

class FaultBook {
 public:
  // Adds a rule from its JSON form; throws ApiError for a bad one.
  FaultRule add(const nlohmann::json& spec);
  void clear();
  nlohmann::json list() const;

  // Applies the first matching rule to this request, if any.
  FaultOutcome apply(const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping);

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  int next_id_ = 1;
};

// Ends the connection a request came on at once (a reset, as a dead network
// or a crashed server would), without an answer.
void drop_connection(const httplib::Request& req);

nlohmann::json fault_to_json(const FaultRule& r);

}  // namespace devstack
