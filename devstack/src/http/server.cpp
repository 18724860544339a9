#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace devstack {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadTimeout = std::chrono::seconds(5);       // one wait for more bytes
constexpr auto kWriteTimeout = std::chrono::seconds(5);      // one wait to write more
constexpr auto kKeepAliveTimeout = std::chrono::seconds(5);  // an idle connection between requests
constexpr auto kStopPoll = std::chrono::milliseconds(100);   // how often an idle wait checks for stop

// Whole milliseconds, rounded up so that a wait never ends before its time.
int millis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events`, at most `timeout_ms`: > 0 ready,
// 0 timed out, < 0 failed.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// A connection's stream whose reads fail once the current request's
// deadline has passed.
class DeadlineStream : public httplib::Stream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}

  void start_request(Clock::duration allowed) { deadline_ = Clock::now() + allowed; }
  void lift_deadline() { deadline_ = Clock::time_point::max(); }
  bool deadline_running() const { return deadline_ != Clock::time_point::max(); }
  // Whether the request's deadline passed before it was read whole.
  bool expired() const { return deadline_running() && Clock::now() >= deadline_; }
  // Bytes already received that the next read hands out without waiting.
  virtual bool has_buffered() const = 0;

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 protected:
  // How long one read may wait: -1 once the deadline has passed.
  int read_wait_ms() const {
    if (!deadline_running()) return millis(kReadTimeout);
    auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return -1;
    return std::min(millis(left), millis(kReadTimeout));
  }

  int fd_;

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
};

// A plain socket.
class PlainStream : public DeadlineStream {
 public:
  using DeadlineStream::DeadlineStream;

  bool has_buffered() const override { return buffered_ < filled_; }

  bool is_readable() const override {
    if (buffered_ < filled_) return true;
    int wait_ms = read_wait_ms();
    return wait_ms >= 0 && wait_for(fd_, POLLIN, wait_ms) > 0;
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, millis(kWriteTimeout)) > 0; }

  // Reads through a small buffer: the request line and headers are read a
  // byte at a time.
  ssize_t read(char* ptr, size_t size) override {
    if (buffered_ == filled_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      buffered_ = 0;
      filled_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, filled_ - buffered_);
    std::memcpy(ptr, buffer_ + buffered_, n);
    buffered_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

 private:
  char buffer_[4096];
  size_t buffered_ = 0;  // bytes of buffer_ already handed out
  size_t filled_ = 0;    // bytes of buffer_ received
};

// A TLS session over a non-blocking socket: every wait for the peer goes
// through poll(), so the request's deadline bounds the handshake and the
// reads alike. OpenSSL keeps its own buffer, which stands in for the plain
// stream's.
class TlsStream : public DeadlineStream {
 public:
  TlsStream(int fd, SSL_CTX* ctx) : DeadlineStream(fd), ssl_(SSL_new(ctx)) {
    if (ssl_ != nullptr) SSL_set_fd(ssl_, fd);
  }
  ~TlsStream() override {
    if (ssl_ != nullptr) {
      // One try at a polite close; a peer that does not read it is not waited for.
      if (handshake_done_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool handshake() {
    if (ssl_ == nullptr) return false;
    handshake_done_ = retry([this] { return SSL_accept(ssl_); }) > 0;
    return handshake_done_;
  }

  bool has_buffered() const override { return SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1; }

  bool is_readable() const override {
    if (has_buffered()) return true;
    int wait_ms = read_wait_ms();
    return wait_ms >= 0 && wait_for(fd_, POLLIN, wait_ms) > 0;
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, millis(kWriteTimeout)) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    const int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
    int r = retry([&] { return SSL_read(ssl_, ptr, n); });
    if (r > 0) return r;
    return closed_cleanly_ ? 0 : -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    const int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
    int r = retry([&] { return SSL_write(ssl_, ptr, n); });
    return r > 0 ? r : -1;
  }

 private:
  // Runs one OpenSSL call until it succeeds or fails for good, waiting for
  // the socket whenever it wants more bytes (within the request's deadline)
  // or room to write.
  template <class Call>
  int retry(Call call) {
    for (;;) {
      ERR_clear_error();
      int r = call();
      if (r > 0) return r;
      switch (SSL_get_error(ssl_, r)) {
        case SSL_ERROR_WANT_READ: {
          int wait_ms = read_wait_ms();
          if (wait_ms < 0 || wait_for(fd_, POLLIN, wait_ms) <= 0) return -1;
          break;
        }
        case SSL_ERROR_WANT_WRITE:
          if (wait_for(fd_, POLLOUT, millis(kWriteTimeout)) <= 0) return -1;
          break;
        case SSL_ERROR_ZERO_RETURN:
          closed_cleanly_ = true;
          return 0;
        default:
          return -1;
      }
    }
  }

  SSL* ssl_;
  bool handshake_done_ = false;
  bool closed_cleanly_ = false;
};

thread_local DeadlineStream* current_stream = nullptr;

}  // namespace

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(fn));
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
}

void ConnectionThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to serve
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void ConnectionThreads::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

namespace {

// Serves the requests of one connection until it closes, idles past the
// keep-alive time, the server stops, or a request misses its deadline.
// `process` is the library's request handling.
template <class Process>
bool serve_connection(DeadlineStream& stream, size_t max_requests, std::chrono::milliseconds deadline,
                      const std::atomic<socket_t>& listening, Process process) {
  current_stream = &stream;
  bool ok = true;
  for (size_t left = max_requests; left > 0; --left) {
    // Wait for the next request, giving up when the server stops.
    auto idle_until = Clock::now() + kKeepAliveTimeout;
    int ready = stream.has_buffered() || stream.deadline_running() ? 1 : 0;
    while (ready == 0 && listening != INVALID_SOCKET && Clock::now() < idle_until) {
      ready =
          wait_for(stream.socket(), POLLIN, std::min(millis(idle_until - Clock::now()), millis(kStopPoll)));
    }
    if (ready <= 0 || listening == INVALID_SOCKET) break;
    if (!stream.deadline_running()) stream.start_request(deadline);
    bool closed = false;
    ok = process(stream, left == 1, closed);
    // A client too slow for one request gets no second chance on this
    // connection (the library may have answered it 400 and kept it open).
    bool too_slow = stream.expired();
    stream.lift_deadline();
    if (!ok || closed || too_slow) break;
  }
  current_stream = nullptr;
  return ok;
}

// Waits for a new connection's first byte, at most the keep-alive time and
// only while the server listens.
bool first_byte(int sock, const std::atomic<socket_t>& listening) {
  auto idle_until = Clock::now() + kKeepAliveTimeout;
  int ready = 0;
  while (ready == 0 && listening != INVALID_SOCKET && Clock::now() < idle_until) {
    ready = wait_for(sock, POLLIN, std::min(millis(idle_until - Clock::now()), millis(kStopPoll)));
  }
  return ready > 0 && listening != INVALID_SOCKET;
}

void close_socket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

bool DeadlineServer::process_and_close_socket(socket_t sock) {
  bool ok;
  {
    PlainStream stream(sock);
    ok = serve_connection(stream, keep_alive_max_count_, request_deadline_, svr_sock_,
                          [this](httplib::Stream& s, bool close, bool& closed) {
                            return process_request(s, close, closed, nullptr);
                          });
  }
  close_socket(sock);
  return ok;
}

bool DeadlineTlsServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  const int flags = ::fcntl(sock, F_GETFL);
  if (flags >= 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0 && first_byte(sock, svr_sock_)) {
    TlsStream stream(sock, ssl_context());
    stream.start_request(request_deadline_);
    if (stream.handshake()) {
      ok = serve_connection(stream, keep_alive_max_count_, request_deadline_, svr_sock_,
                            [this](httplib::Stream& s, bool close, bool& closed) {
                              return process_request(s, close, closed, nullptr);
                            });
    }
  }
  close_socket(sock);
  return ok;
}

void request_fully_read() {
  if (current_stream) current_stream->lift_deadline();
}

}  // namespace devstack
