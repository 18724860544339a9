#include "app/startup_trace.hpp"

#include <glib.h>

#include <cstdio>
#include <ctime>

namespace kelvane::shell {

bool startup_trace_on() {
  static const bool on = g_getenv("KELVANE_STARTUP_TRACE") != nullptr;
  return on;
}

void startup_mark(const char* milestone) {
  if (!startup_trace_on()) return;
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  std::fprintf(stderr, "kelvane-startup %s %lld %lld\n", milestone, static_cast<long long>(g_get_monotonic_time()),
               static_cast<long long>(cpu.tv_sec) * 1000000 + cpu.tv_nsec / 1000);
}

}  // namespace kelvane::shell
