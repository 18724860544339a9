// The HTTP client of the updater: one GET, its body in memory (a manifest) or
// streamed into a file (an installer).
//
// Every request is bounded: a connect time-out, a lowest speed that must be
// kept up (a server that accepts and then sends nothing is given up), an
// overall deadline (a server that trickles just above that speed is given up
// too), and a largest body, checked while the body arrives, so a hostile or broken server
// can neither hold the updater forever nor fill the memory or the disk.
//
// Certificates are checked against the system's CA store. A development build
// may add one extra CA file (the local backend's self-made CA); release builds
// never pass one. Transport failures come back as the client's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace kelvane::update {

struct HttpLimits {
  long connect_timeout_s = 20;
  // Given up when fewer than `low_speed_bytes` a second arrive for
  // `low_speed_time_s` seconds in a row.
  long low_speed_bytes = 1024;
  long low_speed_time_s = 30;
  // The whole transfer, connection and redirects included.
  long deadline_s = 120;
  std::uint64_t max_body_bytes = 1 << 20;
};

struct HttpOptions {
  std::string user_agent;
  std::string extra_ca_file;        // empty: the system store only
  std::string protocols = "https";  // URL schemes allowed for the request and its redirects
  HttpLimits limits;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when the body went to a file
};

Result<HttpResponse> http_get(const std::string& url, std::string_view accept, const HttpOptions& options);

// The same GET with the body written to the new file `path` (0600), which
// holds the whole body when the call succeeds. What was written stays on a
// failure: the caller owns the file.
Result<HttpResponse> http_get_to_file(const std::string& url, std::string_view accept,
                                      const HttpOptions& options, const std::filesystem::path& path);

// The failure text for a body larger than the limit.
std::string too_large_message(std::uint64_t max_body_bytes);

// "404 Not Found": the code and, when it is a standard one, its reason phrase.
std::string status_text(long status);

}  // namespace kelvane::update
