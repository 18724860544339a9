// The HTTP client of the updater: one GET, the whole body in memory.
//
// Certificates are checked against the system's CA store. A development build
// may add one extra CA file (the local backend's self-made CA); release builds
// never pass one. Transport failures come back as the client's own message.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace kelvane::update {

struct HttpOptions {
  std::string user_agent;
  std::string extra_ca_file;        // empty: the system store only
  std::string protocols = "https";  // URL schemes allowed for the request and its redirects
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

Result<HttpResponse> http_get(const std::string& url, std::string_view accept, const HttpOptions& options);

// "404 Not Found": the code and, when it is a standard one, its reason phrase.
std::string status_text(long status);

}  // namespace kelvane::update
