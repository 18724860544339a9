// The updater's HTTP client on Windows: WinHTTP, with certificates checked
// against the Windows certificate store. Every deadline is set explicitly:
// resolving and connecting within the connect time-out, and each send, each
// wait for the answer's headers (which wine otherwise lets last forever) and
// each read within the low-speed window; a body arriving slower than the
// lowest speed over that window, or still arriving at the overall deadline,
// is given up too. A development build's extra
// CA file is not used here: the Windows store is the only trust (tests add
// their CA to the current user's root store).
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <functional>
#include <vector>

#include "lib/win32_text.hpp"
#include "update/http.hpp"

namespace kelvane::update {
namespace {

struct Internet {
  HINTERNET h = nullptr;
  ~Internet() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

std::string winhttp_error(const char* what) {
  const DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                 nullptr);
  std::wstring message = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : L"";
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) return std::string(what) + ": " + win32::error_text(code);
  return std::string(what) + ": " + win32::narrow(message).value_or("") + " (" + std::to_string(code) + ")";
}

bool scheme_allowed(INTERNET_SCHEME scheme, const std::string& protocols) {
  const std::string name = scheme == INTERNET_SCHEME_HTTPS ? "https" : scheme == INTERNET_SCHEME_HTTP ? "http" : "";
  if (name.empty()) return false;
  std::size_t start = 0;
  while (start <= protocols.size()) {
    std::size_t end = protocols.find(',', start);
    if (protocols.substr(start, end == std::string::npos ? std::string::npos : end - start) == name) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

using Sink = std::function<Status(const char*, std::size_t)>;

Result<HttpResponse> perform_get(const std::string& url, std::string_view accept, const HttpOptions& options,
                                 const Sink& sink) {
  const auto started = std::chrono::steady_clock::now();
  const std::wstring wide_url = win32::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return make_error(winhttp_error("not a usable URL"));
  if (!scheme_allowed(parts.nScheme, options.protocols)) {
    return make_error("the URL's scheme is not allowed here (allowed: " + options.protocols + ")");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Internet session{WinHttpOpen(win32::widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) {
    // Before Windows 8.1 there is no automatic proxy: the system's default.
    session.h = WinHttpOpen(win32::widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session.h == nullptr) return make_error(winhttp_error("could not start WinHTTP"));
  const int connect_ms = static_cast<int>(options.limits.connect_timeout_s * 1000);
  const int window_ms = static_cast<int>(options.limits.low_speed_time_s * 1000);
  if (!WinHttpSetTimeouts(session.h, connect_ms, connect_ms, window_ms, window_ms)) {
    return make_error(winhttp_error("could not set the time-outs"));
  }
  DWORD headers_ms = static_cast<DWORD>(window_ms);
  WinHttpSetOption(session.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_ms, sizeof headers_ms);
  // An https-only request never follows a redirect to plain http.
  DWORD redirects = scheme_allowed(INTERNET_SCHEME_HTTP, options.protocols)
                        ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                        : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);

  Internet connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (connection.h == nullptr) return make_error(winhttp_error("could not reach the server"));
  Internet request{WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
  if (request.h == nullptr) return make_error(winhttp_error("could not make the request"));
  const std::wstring headers = L"Accept: " + win32::widen(accept) + L"\r\n";
  if (!WinHttpSendRequest(request.h, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr)) {
    return make_error(winhttp_error("the request failed"));
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return make_error(winhttp_error("the answer has no status"));
  }
  HttpResponse response;
  response.status = static_cast<long>(status);
  const auto deadline = started + std::chrono::seconds(options.limits.deadline_s);
  const std::uint64_t max = options.limits.max_body_bytes;
  std::uint64_t received = 0;
  auto window_start = std::chrono::steady_clock::now();
  std::uint64_t window_bytes = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(request.h, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) {
      return make_error(winhttp_error("the download failed"));
    }
    if (n == 0) break;
    received += n;
    if (received > max) return make_error(too_large_message(max));
    if (Status kept = sink(buffer.data(), n); !kept) return std::move(kept).take_error();
    window_bytes += n;
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) {
      return make_error("the transfer took longer than " + std::to_string(options.limits.deadline_s) +
                        " seconds; giving up");
    }
    if (now - window_start >= std::chrono::seconds(options.limits.low_speed_time_s)) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - window_start).count();
      if (window_bytes < static_cast<std::uint64_t>(options.limits.low_speed_bytes) * seconds) {
        return make_error("the download was slower than " + std::to_string(options.limits.low_speed_bytes) +
                          " bytes a second for " + std::to_string(options.limits.low_speed_time_s) +
                          " seconds; giving up");
      }
      window_start = now;
      window_bytes = 0;
    }
  }
  return response;
}

}  // namespace

Result<HttpResponse> http_get(const std::string& url, std::string_view accept, const HttpOptions& options) {
  std::string body;
  auto response = perform_get(url, accept, options, [&](const char* data, std::size_t n) -> Status {
    body.append(data, n);
    return {};
  });
  if (!response) return response;
  response->body = std::move(body);
  return response;
}

Result<HttpResponse> http_get_to_file(const std::string& url, std::string_view accept, const HttpOptions& options,
                                      const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return make_error(win32::last_error("could not create", path.wstring()));
  auto response = perform_get(url, accept, options, [&](const char* data, std::size_t n) -> Status {
    DWORD written = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(n), &written, nullptr) || written != n) {
      return make_error(win32::last_error("could not write", path.wstring()));
    }
    return {};
  });
  if (!CloseHandle(file) && response) return make_error(win32::last_error("could not write", path.wstring()));
  return response;
}

}  // namespace kelvane::update
