// libcurl adapter of the updater's HTTP client. libcurl is loaded on the first
// request (dynamic_library.hpp says why).
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "update/dynamic_library.hpp"
#include "update/http.hpp"

namespace kelvane::update {
namespace {

// The libcurl functions this client calls, from the library's stable ABI
// (soname libcurl.so.4).
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_version_info_data* (*version_info)(CURLversion);
};

// Loads and initialises libcurl once for the process; the error says why it
// could not be loaded.
Result<const Curl*> load_curl() {
  static std::once_flag once;
  static Curl curl{};
  static std::string error;
  std::call_once(once, [] {
    constexpr std::string_view kWhat = "the HTTP library (libcurl)";
    auto loaded = load_library("libcurl.so.4", kWhat);
    if (!loaded) {
      error = loaded.error();
      return;
    }
    void* library = *loaded;
    const bool complete =
        bind(library, "curl_global_init", curl.global_init) && bind(library, "curl_easy_init", curl.easy_init) &&
        bind(library, "curl_easy_cleanup", curl.easy_cleanup) &&
        bind(library, "curl_easy_setopt", curl.easy_setopt) &&
        bind(library, "curl_easy_perform", curl.easy_perform) &&
        bind(library, "curl_easy_getinfo", curl.easy_getinfo) &&
        bind(library, "curl_easy_strerror", curl.easy_strerror) &&
        bind(library, "curl_slist_append", curl.slist_append) &&
        bind(library, "curl_slist_free_all", curl.slist_free_all) &&
        bind(library, "curl_version_info", curl.version_info);
    if (!complete) {
      error = missing_function_message(kWhat);
      return;
    }
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      error = "the HTTP library (libcurl) could not be initialised";
      curl.easy_init = nullptr;
    }
  });
  if (curl.easy_init == nullptr) return make_error(error);
  return &curl;
}

// Where a body goes while it arrives, and how much of it may come.
struct Sink {
  std::string* memory = nullptr;  // or
  int fd = -1;
  std::uint64_t received = 0;
  std::uint64_t max = 0;
  bool too_large = false;
  int write_error = 0;
};

// Answering fewer bytes than offered makes libcurl stop the transfer.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->received + n > sink->max) {
    sink->too_large = true;
    return 0;
  }
  sink->received += n;
  if (sink->memory != nullptr) {
    sink->memory->append(data, n);
    return n;
  }
  for (std::size_t done = 0; done < n;) {
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      sink->write_error = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("could not read the CA file " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The system bundle followed by the extra CA: libcurl takes one bundle, and
// the extra CA must be trusted in addition to the system's, not instead.
Result<std::string> ca_bundle_with(const Curl& api, const std::string& extra_ca_file) {
  std::string bundle;
  const curl_version_info_data* info = api.version_info(CURLVERSION_NOW);
  if (info->cainfo != nullptr) {
    if (auto system = read_file(info->cainfo)) bundle = std::move(*system);
  }
  auto extra = read_file(extra_ca_file);
  if (!extra) return std::move(extra).take_error();
  bundle += "\n" + *extra;
  return bundle;
}

}  // namespace

namespace {

Result<HttpResponse> perform_get(const std::string& url, std::string_view accept, const HttpOptions& options,
                                 Sink& sink) {
  auto loaded = load_curl();
  if (!loaded) return std::move(loaded).take_error();
  const Curl& api = **loaded;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return make_error("could not start an HTTP request");
  std::string accept_header = "Accept: " + std::string(accept);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(api.slist_append(nullptr, accept_header.c_str()),
                                                             api.slist_free_all);
  // The calls below go to the loaded function; the header's compile-time
  // checks of each option's value type still apply to them.
  const auto curl_easy_setopt = api.easy_setopt;

  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl can decode
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);         // runs on worker threads
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.limits.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.limits.low_speed_bytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.limits.low_speed_time_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.limits.deadline_s);
  // A declared length over the limit is refused before any of it arrives;
  // the write callback holds every other body to the same limit.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.limits.max_body_bytes));
  sink.max = options.limits.max_body_bytes;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  std::string bundle;
  // A development build's extra CA (devstack's) exists only once devstack has
  // made it; until then the system store alone decides.
  if (!options.extra_ca_file.empty() && access(options.extra_ca_file.c_str(), F_OK) == 0) {
    auto combined = ca_bundle_with(api, options.extra_ca_file);
    if (!combined) return std::move(combined).take_error();
    bundle = std::move(*combined);
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  CURLcode code = api.easy_perform(h);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return make_error(too_large_message(sink.max));
  if (sink.write_error != 0)
    return make_error(std::string("could not write the download: ") + std::strerror(sink.write_error));
  if (code != CURLE_OK) return make_error(error[0] != '\0' ? std::string(error) : api.easy_strerror(code));
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace


Result<HttpResponse> http_get(const std::string& url, std::string_view accept, const HttpOptions& options) {
  std::string body;
  Sink sink;
  sink.memory = &body;
  auto response = perform_get(url, accept, options, sink);
  if (response) response->body = std::move(body);
  return response;
}

Result<HttpResponse> http_get_to_file(const std::string& url, std::string_view accept,
                                      const HttpOptions& options, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("could not create " + path.string() + ": " + std::strerror(errno));
  Sink sink;
  sink.fd = fd;
  auto response = perform_get(url, accept, options, sink);
  if (::close(fd) != 0 && response) {
    return make_error("could not write " + path.string() + ": " + std::strerror(errno));
  }
  return response;
}

}  // namespace kelvane::update
