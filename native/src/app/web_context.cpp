// The web context of the page: where WebKit keeps the page's local storage,
// how the embedded page is served, and whether WebDriver may drive it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "kelvane/build_config.hpp"
#include "lib/app_paths.hpp"
#include "lib/assets.hpp"
#include "lib/file_replace.hpp"
#include "app/shell.hpp"

namespace kelvane::shell {
namespace {

void fail_request(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers one request on the page's origin from the asset table: "/" and
// unknown paths get index.html, so the page never sees an error page of its
// own origin.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const std::optional<std::string> path = asset_request_path(webkit_uri_scheme_request_get_uri(request));
  const assets::Asset* asset = assets::resolve(assets::embedded(), path.value_or("/"));
  if (asset == nullptr) return fail_request(request, "the page is missing from this build");
  std::optional<std::string> body = assets::decompress(*asset);
  if (!body) return fail_request(request, "a page file of this build is damaged");

  auto* owned = new std::string(std::move(*body));
  const gint64 size = static_cast<gint64>(owned->size());
  GBytes* content = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(content);
  g_bytes_unref(content);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const std::string_view full_type = asset->content_type;  // "text/html; charset=utf-8"
  const std::string mime(full_type.substr(0, full_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(full_type).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::filesystem::path executable_path() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  return buffer;
}

// WebDriver sessions drive the one main window; the name is the WebDriver
// `browserName` the tests ask for.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(build::kVersion, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(
      session, "create-web-view",
      G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* { return automation_web_view(); }),
      nullptr);
}

// The page's first requests after start-up go to the backend. Resolving its
// host now has the network process started (it runs the resolver) while the
// window and the web view are still being built, instead of both processes
// starting together at the first load.
void prefetch_backend_host(WebKitWebContext* web_context) {
  GUri* uri = g_uri_parse(build::kApiBase, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return;
  if (const char* host = g_uri_get_host(uri); host != nullptr && *host != '\0')
    webkit_web_context_prefetch_dns(web_context, host);
  g_uri_unref(uri);
}

}  // namespace

void register_page_scheme(WebKitWebContext* web_context) {
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

Result<std::unique_ptr<Context>> build_context(const Options& options, int argc, char** argv) {
  auto context = std::make_unique<Context>();
  context->options = options;
  try {
    context->call_key = make_call_key();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  if (assets::resolve(assets::embedded(), "/") == nullptr)
    return make_error("the page is missing from this build");

  context->app_handle.data_dir = app_data_dir();
  context->app_handle.executable = executable_path();
  for (int i = 1; i < argc; ++i) context->app_handle.args.emplace_back(argv[i]);
  context->app_handle.exit_process = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };

  // Local storage survives restarts only with a data manager that has a base
  // data folder; both folders sit under the application's own.
  // They hold what the page stores (sign-in state among it): the member's
  // alone, like the rest of the application folder.
  const std::string data_dir = (app_data_dir() / "webview").string();
  const std::string cache_dir = (app_cache_dir() / "webview").string();
  for (const auto& dir :
       {app_data_dir(), app_data_dir() / "webview", app_cache_dir(), app_cache_dir() / "webview"}) {
    // A folder another user made or can write is never handed to WebKit:
    // the sign-in state lives there.
    if (Status made = ensure_private_dir(dir); !made) return std::move(made).take_error();
  }
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                   "base-cache-directory", cache_dir.c_str(), nullptr));
  context->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The bubblewrap sandbox, run as root, has left /.flatpak-info behind on
  // the host, after which GLib and GTK act as if inside Flatpak.
  webkit_web_context_set_sandbox_enabled(context->web_context, FALSE);
  // One local page and API requests: nothing worth a page or memory cache.
  webkit_web_context_set_cache_model(context->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context->web_context);
  prefetch_backend_host(context->web_context);

  if (options.automation) {
    webkit_web_context_set_automation_allowed(context->web_context, TRUE);
    g_signal_connect(context->web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  return context;
}

}  // namespace kelvane::shell
