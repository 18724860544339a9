// The texts of the updater's HTTP failures, the same with every client.
#include <string>

#include "update/http.hpp"

namespace kelvane::update {

std::string too_large_message(std::uint64_t max_body_bytes) {
  return "the server sent more than " + std::to_string(max_body_bytes) + " bytes; giving up";
}

std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 204:
      reason = "No Content";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 410:
      reason = "Gone";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  return reason ? std::to_string(status) + " " + reason : std::to_string(status);
}

}  // namespace kelvane::update
