#include "app/start_crash.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/bridge_rules.hpp"

namespace kelvane::shell {
namespace {

constexpr const char* kCrashesVariable = "KELVANE_PAGE_CRASHES";

std::vector<std::string> g_argv;
std::vector<std::int64_t> g_inherited;
std::vector<std::int64_t> g_crashes;  // inherited ones first, then this process's

// Runs the program again with the crash times so far, after the same pause
// as a reload; past the limit the new program shows the failure message.
// Returns only when the program cannot be run again.
void restart_after_start_crash() {
  const std::int64_t now_ms = g_get_monotonic_time() / 1000;
  CrashBackoff backoff;
  for (std::int64_t at : g_crashes) backoff.next_reload_delay_ms(at);
  const std::optional<int> delay_ms = backoff.next_reload_delay_ms(now_ms);
  g_crashes.push_back(now_ms);
  std::string times;
  for (std::int64_t at : g_crashes) times += (times.empty() ? "" : ",") + std::to_string(at);
  if (delay_ms) {
    std::fprintf(stderr, "kelvane-tracker: the page stopped working; loading it again in %d ms\n", *delay_ms);
    g_usleep(static_cast<gulong>(*delay_ms) * 1000);
  }
  std::vector<char*> argv;
  for (std::string& arg : g_argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::setenv(kCrashesVariable, times.c_str(), 1);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "kelvane-tracker: cannot start again: %s\n", std::strerror(errno));
}

// WebKit's message goes through the classic handler or, if it logs in the
// structured form, through the writer; both are watched.
void on_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if ((level & G_LOG_LEVEL_ERROR) != 0 && is_start_crash_message(message)) restart_after_start_crash();
  g_log_default_handler(domain, level, message, nullptr);
}

GLogWriterOutput on_structured_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  if ((level & G_LOG_LEVEL_ERROR) != 0) {
    for (gsize i = 0; i < n; ++i) {
      if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0 &&
          is_start_crash_message(static_cast<const char*>(fields[i].value))) {
        restart_after_start_crash();
      }
    }
  }
  return g_log_writer_default(level, fields, n, nullptr);
}

}  // namespace

bool is_start_crash_message(const char* message) {
  return message != nullptr && (std::strstr(message, "readPIDFromPeer") != nullptr ||
                                std::strstr(message, "died immediately") != nullptr);
}

void catch_start_crashes(int argc, char** argv) {
  g_argv.assign(argv, argv + argc);
  if (const char* times = std::getenv(kCrashesVariable)) {
    for (const char* p = times; *p != '\0';) {
      char* end = nullptr;
      const long long at = std::strtoll(p, &end, 10);
      if (end == p) break;
      g_inherited.push_back(at);
      p = *end == ',' ? end + 1 : end;
    }
    ::unsetenv(kCrashesVariable);
  }
  g_crashes = g_inherited;
  g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), on_log,
                    nullptr);
  g_log_set_writer_func(on_structured_log, nullptr, nullptr);
}

const std::vector<std::int64_t>& inherited_page_crashes() { return g_inherited; }

void note_page_crash(std::int64_t now_ms) { g_crashes.push_back(now_ms); }

}  // namespace kelvane::shell
