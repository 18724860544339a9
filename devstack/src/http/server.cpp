#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A plain socket whose reads fail once the current request's deadline has
// passed.
class DeadlineStream : public httplib::Stream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}

  void start_request(Clock::duration allowed) { deadline_ = Clock::now() + allowed; }
  void lift_deadline() { deadline_ = Clock::time_point::max(); }
  bool has_buffered() const { return buffered_ < filled_; }
  // Whether the request's deadline passed before it was read whole.
  bool expired() const { return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_; }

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

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // How long one read may wait: -1 once the deadline has passed.
  int read_wait_ms() const {
    if (deadline_ == Clock::time_point::max()) return millis(kReadTimeout);
    auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return -1;
    return std::min(millis(left), millis(kReadTimeout));
  }

  int fd_;
  char buffer_[4096];
  size_t buffered_ = 0;  // bytes of buffer_ already handed out
  size_t filled_ = 0;    // bytes of buffer_ received
  Clock::time_point deadline_ = Clock::time_point::max();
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

bool DeadlineServer::process_and_close_socket(socket_t sock) {
  DeadlineStream stream(sock);
  current_stream = &stream;
  bool ok = true;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    // Wait for the next request, giving up when the server stops.
    auto idle_until = Clock::now() + kKeepAliveTimeout;
    int ready = stream.has_buffered() ? 1 : 0;
    while (ready == 0 && svr_sock_ != INVALID_SOCKET && Clock::now() < idle_until) {
      ready = wait_for(sock, POLLIN, std::min(millis(idle_until - Clock::now()), millis(kStopPoll)));
    }
    if (ready <= 0 || svr_sock_ == INVALID_SOCKET) break;
    stream.start_request(request_deadline_);
    bool closed = false;
    ok = process_request(stream, left == 1, closed, nullptr);
    // A client too slow for one request gets no second chance on this
    // connection (the library may have answered it 400 and kept it open).
    bool too_slow = stream.expired();
    stream.lift_deadline();
    if (!ok || closed || too_slow) break;
  }
  current_stream = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

void request_fully_read() {
  if (current_stream) current_stream->lift_deadline();
}

}  // namespace devstack
