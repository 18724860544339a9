// The log of received requests that tests read through /__admin/requests:
// method, path, query, headers, body and the status answered. Kept in memory
// only, and only when the admin paths are on.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace devstack {

class RequestLog {
 public:
  explicit RequestLog(bool enabled) : enabled_(enabled) {}
  // Records a request; answers its sequence number (0 when not recording).
  int64_t record(const httplib::Request& req, const char* listener);
  void set_status(int64_t seq, int status);
  // Entries with a sequence number above `after`, oldest first.
  nlohmann::json since(int64_t after) const;
  void clear();

 private:
  bool enabled_;
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> entries_;
  int64_t next_seq_ = 1;
};

}  // namespace devstack
