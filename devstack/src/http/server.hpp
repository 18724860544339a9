// The HTTP and HTTPS listeners and the threads that serve their connections.
//
// Every connection gets its own thread (up to a cap), so clients that are slow
// to send, or keep an idle connection open, never make others wait in line.
// Each request must arrive whole, headers and body, within a deadline counted
// from its first byte: a client that trickles its request a byte at a time is
// cut off instead of holding its thread for ever. Plain HTTP and HTTPS follow
// the same rules. The deadline ends when the
// handler starts, so slow handlers (the test faults that delay or hang) are
// not cut short.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace devstack {

// A task queue that starts a thread whenever none is idle, up to `max`
// threads; beyond that, connections wait for a free thread.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}
  ~ConnectionThreads() override;
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void work();
  const size_t max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The HTTP library listens with a queue of 5 waiting connections; a burst of
// clients beyond that waits for the kernel to retry their connection, a second
// or more. After binding, this makes the queue `backlog` long.
template <class Base>
class WideListener : public Base {
 public:
  using Base::Base;
  bool widen_backlog(int backlog) { return ::listen(this->svr_sock_, backlog) == 0; }
};

// The plain HTTP listener.
class DeadlineServer : public WideListener<httplib::Server> {
 public:
  explicit DeadlineServer(std::chrono::milliseconds request_deadline) : request_deadline_(request_deadline) {}

 private:
  bool process_and_close_socket(socket_t sock) override;
  std::chrono::milliseconds request_deadline_;
};

// The HTTPS listener, with the same rules as the plain one. The TLS
// handshake counts towards the first request's deadline: a client that
// trickles its handshake is cut off like one that trickles its headers.
class DeadlineTlsServer : public WideListener<httplib::SSLServer> {
 public:
  DeadlineTlsServer(const char* cert_path, const char* key_path, std::chrono::milliseconds request_deadline)
      : WideListener<httplib::SSLServer>(cert_path, key_path), request_deadline_(request_deadline) {}

 private:
  bool process_and_close_socket(socket_t sock) override;
  std::chrono::milliseconds request_deadline_;
};

// Called by a handler's thread once the request has been read: lifts the
// deadline of the request being served on this thread (if any).
void request_fully_read();

}  // namespace devstack
