// devstack's HTTP request reader: the bytes of one connection, read by the
// server's request parser (request line, headers, query, body, chunks) and
// handed to routes that read them as devstack's handlers do.
#include <httplib.h>

#include <cstring>

#include "fuzz_input.hpp"

namespace {

// One connection's bytes in, the answer thrown away.
class BytesStream : public httplib::Stream {
 public:
  BytesStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool is_readable() const override { return at_ < size_; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, size_ - at_);
    std::memcpy(ptr, data_ + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, std::size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 54321;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Server : public httplib::Server {
 public:
  Server() {
    auto read_all = [](const httplib::Request& req, httplib::Response& res) {
      std::size_t seen = req.body.size() + req.path.size();
      for (const auto& [key, value] : req.params) seen += key.size() + value.size();
      for (const auto& [key, value] : req.headers) seen += key.size() + value.size();
      seen += req.get_header_value("Authorization").size() + req.matches.size();
      res.set_content(std::to_string(seen), "text/plain");
    };
    Get(R"(/rest/v1/(\w+))", read_all);
    Post(R"(/rest/v1/rpc/(\w+))", read_all);
    Post(R"(/storage/v1/object/([^/]+)/(.+))", read_all);
    Patch(R"(/rest/v1/(\w+))", read_all);
    Delete(R"(/rest/v1/(\w+))", read_all);
    Options(R"(.*)", read_all);
  }
  void serve(BytesStream& stream) {
    bool closed = false;
    for (int requests = 0; requests < 4 && !closed && stream.is_readable(); ++requests) {
      if (!process_request(stream, false, closed, nullptr)) break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* server = new Server();
  BytesStream stream(data, size);
  server->serve(stream);
  return 0;
}
