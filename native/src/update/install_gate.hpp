// Holds installs back while the member is tracking.
//
// Starting the installer ends this process, so an install that began while a
// session runs would cut it in the middle of a block. The page holds the
// gate from Start until the session's last block is spooled after Stop; a
// download that finishes in between is verified and prepared, then waits
// here, and the installer starts only once the gate opens again.
//
// Holding is exclusive with starting: `hold(true)` returns only when no
// installer is being started, so once it has returned nothing ends the
// process until `hold(false)`.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace kelvane::update {

class InstallGate {
 public:
  void hold(bool held);
  bool held();
  // Waits while the gate is held, then runs `start` with the gate locked, so
  // no hold can begin while the installer is being started.
  template <class Start>
  auto when_open(Start&& start) {
    std::unique_lock lock(mutex_);
    open_.wait(lock, [this] { return !held_; });
    return start();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool held_ = false;
};

// The process's one gate, held and released by the page (`update_hold`).
InstallGate& install_gate();

}  // namespace kelvane::update
