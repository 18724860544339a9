// What every part of devstack shares: the options, the database, the
// secrets, the settings tests may change, the fault rules and the request log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "http/faults.hpp"
#include "http/request_log.hpp"
#include "options.hpp"

namespace devstack {

// Settings that /__admin/settings may change while the server runs.
struct Settings {
  int access_token_lifetime = 3600;  // seconds
  bool free_mode = false;
  int64_t refresh_reuse_ms = 10000;  // how long a just-rotated refresh token still answers
  std::optional<int64_t> clock_ms;   // a fixed "now" for day, week and month answers
  int64_t password_check_ms = 0;     // added to each password check, spent off the database lock
};

struct App {
  explicit App(Options o) : options(std::move(o)), log(options.test_admin) {}

  Options options;
  std::unique_ptr<Db> db;
  std::string jwt_secret;
  std::string api_base;  // "http://127.0.0.1:PORT", known once the port is bound

  FaultBook faults;
  RequestLog log;
  std::atomic<bool> stopping{false};

  Settings settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
  }
  template <class F>
  void update_settings(F&& change) {
    std::lock_guard lock(settings_mutex_);
    change(settings_);
  }
  // "Now" for calendar answers: the fixed clock when tests set one.
  int64_t calendar_now_ms() const;

 private:
  mutable std::mutex settings_mutex_;
  Settings settings_;
};

}  // namespace devstack
