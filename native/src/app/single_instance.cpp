#include "app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "kelvane/build_config.hpp"

namespace kelvane::shell {
namespace {

// Connects to the primary's socket and sends the handover. The primary may
// still be starting (lock taken, socket not yet bound), so this retries for a
// short while.
bool send_handover(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      static constexpr char kMessage[] = "activate\n";
      const bool sent = write(fd, kMessage, sizeof kMessage - 1) == static_cast<ssize_t>(sizeof kMessage - 1);
      close(fd);
      return sent;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

InstanceLock::Role InstanceLock::acquire(const std::filesystem::path& dir, std::function<void()> on_handover,
                                         std::unique_ptr<InstanceLock>& held) {
  const std::string base = std::string(build::kAppId);
  const std::filesystem::path lock_path = dir / (base + ".lock");
  const std::filesystem::path socket_path = dir / (base + ".sock");

  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  // Never through a link someone else put there, never stuck on a FIFO.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    std::cerr << "kelvane-tracker: no single-instance lock at " << lock_path << ": " << std::strerror(errno)
              << "\n";
    return Role::Primary;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) {
      std::cerr << "kelvane-tracker: no single-instance lock: " << std::strerror(error) << "\n";
      return Role::Primary;
    }
    // Another instance holds the lock, so it is alive: hand over even if it
    // does not answer in time, and never open a second window.
    if (!send_handover(socket_path)) std::cerr << "kelvane-tracker: the running instance did not answer\n";
    return Role::HandedOver;
  }

  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->lock_fd_ = fd;
  lock->socket_path_ = socket_path;
  lock->on_handover_ = std::move(on_handover);
  // Holding the lock makes any socket left here a stale one.
  unlink(socket_path.c_str());
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  lock->service_ = g_socket_service_new();
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(lock->service_), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    std::cerr << "kelvane-tracker: no single-instance socket: " << error->message << "\n";
    g_error_free(error);
  }
  g_object_unref(address);
  g_signal_connect(lock->service_, "incoming", G_CALLBACK(on_incoming), lock.get());
  g_socket_service_start(lock->service_);
  held = std::move(lock);
  return Role::Primary;
}

// Only a process of the same user may bring the window forward.
gboolean InstanceLock::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  auto* lock = static_cast<InstanceLock*>(self);
  GSocket* socket = g_socket_connection_get_socket(connection);
  GCredentials* peer = g_socket_get_credentials(socket, nullptr);
  const bool same_user = peer != nullptr && g_credentials_get_unix_user(peer, nullptr) == getuid();
  if (peer != nullptr) g_object_unref(peer);
  if (same_user && lock->on_handover_) lock->on_handover_();
  return TRUE;
}

InstanceLock::~InstanceLock() {
  if (service_ != nullptr) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace kelvane::shell
