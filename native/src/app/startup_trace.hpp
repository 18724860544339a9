// Start-up milestones on the standard error stream, for finding where the
// time between exec and the page goes (bench/startup.mjs reads them). Set
// KELVANE_STARTUP_TRACE to get one line per milestone:
//   kelvane-startup <milestone> <monotonic µs> <process CPU µs>
// and, once the page has loaded, its DOMContentLoaded as wall-clock time:
//   kelvane-startup-dcl <epoch ms>
#pragma once

namespace kelvane::shell {

bool startup_trace_on();
void startup_mark(const char* milestone);

}  // namespace kelvane::shell
