// The single-instance guard for sessions without a D-Bus session bus, where
// GtkApplication would silently let every launch become primary. The first
// process holds an flock on a lock file and listens on a Unix socket beside
// it, both in the user's runtime folder; a later launch finds the lock taken,
// connects, and that connection is the handover.
#pragma once

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace kelvane::shell {

class InstanceLock {
 public:
  enum class Role { Primary, HandedOver };

  // Takes the lock in `dir`. As primary, `on_handover` runs on the UI thread
  // for each later launch of the same user. As a later launch, tells the
  // primary to come forward and answers HandedOver. A folder where no lock can
  // be made gives Primary without a guard (better two windows than none).
  static Role acquire(const std::filesystem::path& dir, std::function<void()> on_handover,
                      std::unique_ptr<InstanceLock>& held);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock() = default;
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);

  int lock_fd_ = -1;
  std::filesystem::path socket_path_;
  GSocketService* service_ = nullptr;
  std::function<void()> on_handover_;
};

}  // namespace kelvane::shell
