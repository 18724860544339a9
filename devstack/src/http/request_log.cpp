#include "http/request_log.hpp"

#include <sodium.h>

#include <cctype>

#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;

constexpr size_t kMaxEntries = 5000;
constexpr size_t kMaxBody = 256 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

int64_t RequestLog::record(const httplib::Request& req, const char* listener) {
  if (!enabled_) return 0;
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    auto key = lower(name);
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + value;
    } else {
      headers[key] = value;
    }
  }
  auto q = req.target.find('?');
  json entry{{"method", req.method},
             {"path", req.path},
             {"query", q == std::string::npos ? std::string() : req.target.substr(q + 1)},
             {"headers", headers},
             {"listener", listener},
             {"at", now_ms()},
             {"status", nullptr}};
  std::string body = req.body.substr(0, kMaxBody);
  try {
    entry["body"] = json(body).dump().empty() ? "" : body;  // throws on bytes that are not UTF-8
  } catch (const json::exception&) {
    entry["body"] = nullptr;
    entry["body_base64"] = to_base64(body);
  }
  entry["body_truncated"] = req.body.size() > kMaxBody;
  std::lock_guard lock(mutex_);
  int64_t seq = next_seq_++;
  entry["seq"] = seq;
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxEntries) entries_.pop_front();
  return seq;
}

void RequestLog::set_status(int64_t seq, int status) {
  if (!enabled_ || seq <= 0) return;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if ((*it)["seq"].get<int64_t>() == seq) {
      (*it)["status"] = status;
      return;
    }
  }
}

json RequestLog::since(int64_t after) const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& e : entries_) {
    if (e["seq"].get<int64_t>() > after) out.push_back(e);
  }
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace devstack
