#include "http/faults.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http/errors.hpp"

namespace devstack {
namespace {

using nlohmann::json;

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

bool matches(const FaultRule& r, const httplib::Request& req) {
  if (r.method.empty() || r.method == "*") {
    if (req.method == "OPTIONS") return false;
  } else if (r.method != req.method) {
    return false;
  }
  return req.path.compare(0, r.path.size(), r.path) == 0;
}

void sleep_until(int64_t ms, const std::atomic<bool>& stopping) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int int_field(const json& spec, const char* key, int fallback, int lo, int hi) {
  auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi) {
    throw ApiError(400, json{{"error", std::string(key) + " must be a whole number from " +
                                           std::to_string(lo) + " to " + std::to_string(hi)}});
  }
  return it->get<int>();
}

}  // namespace

json fault_to_json(const FaultRule& r) {
  return json{{"id", r.id},          {"method", r.method.empty() ? "*" : r.method},
              {"path", r.path},      {"remaining", r.remaining},
              {"action", r.action},  {"status", r.status},
              {"body", r.body},      {"delay_ms", r.delay_ms},
              {"hang_ms", r.hang_ms}};
}

FaultRule FaultBook::add(const json& spec) {
  if (!spec.is_object()) throw ApiError(400, json{{"error", "a fault rule is a JSON object"}});
  FaultRule r;
  r.method = spec.value("method", std::string("*"));
  r.path = spec.value("path", std::string());
  if (r.path.empty() || r.path[0] != '/') throw ApiError(400, json{{"error", "path must begin with /"}});
  r.remaining = int_field(spec, "count", 1, 1, 1000000);
  r.delay_ms = int_field(spec, "delay_ms", 0, 0, 600000);
  r.hang_ms = int_field(spec, "hang_ms", 120000, 0, 600000);
  r.status = int_field(spec, "status", 503, 100, 599);
  r.action = spec.value("action", std::string(spec.contains("status") ? "status" : "delay"));
  if (r.action != "status" && r.action != "delay" && r.action != "reset" && r.action != "hang") {
    throw ApiError(400, json{{"error", "action must be status, delay, reset or hang"}});
  }
  if (spec.contains("body")) {
    r.body = spec["body"];
    if (r.body.is_string()) r.content_type = spec.value("content_type", std::string("text/plain"));
  } else {
    r.body = json{{"message", "fault injected by devstack"}, {"code", "devstack_fault"}};
  }
  std::lock_guard lock(mutex_);
  r.id = next_id_++;
  rules_.push_back(r);
  return r;
}

void FaultBook::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

json FaultBook::list() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& r : rules_) out.push_back(fault_to_json(r));
  return out;
}

FaultOutcome FaultBook::apply(const httplib::Request& req, httplib::Response& res,
                              const std::atomic<bool>& stopping) {
  FaultRule rule;
  {
    std::lock_guard lock(mutex_);
    auto it = rules_.begin();
    while (it != rules_.end() && !matches(*it, req)) ++it;
    if (it == rules_.end()) return FaultOutcome::None;
    rule = *it;
    if (--it->remaining <= 0) rules_.erase(it);
  }
  if (rule.delay_ms > 0) sleep_until(rule.delay_ms, stopping);
  if (rule.action == "delay") return FaultOutcome::None;
  if (rule.action == "hang") {
    sleep_until(rule.hang_ms, stopping);
    drop_connection(req);
    return FaultOutcome::Dropped;
  }
  if (rule.action == "reset") {
    drop_connection(req);
    return FaultOutcome::Dropped;
  }
  res.status = rule.status;
  if (rule.status != 204 && rule.status != 304) {
    res.set_content(rule.body.is_string() ? rule.body.get<std::string>() : rule.body.dump(),
                    rule.content_type);
  }
  return FaultOutcome::Answered;
}

void drop_connection(const httplib::Request& req) {
  // The HTTP library does not hand its socket to handlers; find it by the
  // two ports of this connection, which no other open connection shares.
  rlimit lim{};
  int max_fd =
      getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 4096;
  for (int fd = 3; fd < max_fd; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (port_of(local) != req.local_port || port_of(peer) != req.remote_port) continue;
    linger l{1, 0};  // closing then sends a reset instead of an orderly end
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    shutdown(fd, SHUT_RDWR);
    return;
  }
}

}  // namespace devstack
