// A web process that dies before it has told the shell its process id takes
// the shell down with it: WebKit ends the whole program with a fatal log
// message, and the window never hears of a crash to reload after. On a busy
// machine that stretch lasts seconds after every (re)load starts, so a page
// that crashes while it starts would end the tracker. The catcher installed
// here turns that message into a restart of the program, which loads the
// page afresh, under the same limits as any other crash of the page: the
// crash times go to the restarted program in its environment, and past the
// limit it shows the window's failure message instead of loading the page.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane::shell {

// Installs the catcher and takes over the crash times a restart handed over
// (no child process inherits them). Call first thing in run(); `argv` is
// what a restart runs again.
void catch_start_crashes(int argc, char** argv);

// Crash times (monotonic milliseconds) handed over by the restart that
// started this process; empty for an ordinary start.
const std::vector<std::int64_t>& inherited_page_crashes();

// Every crash of the page in this process, so a restart carries them on.
void note_page_crash(std::int64_t now_ms);

// Whether the message is WebKit's fatal one for a web process that died
// while it started.
bool is_start_crash_message(const char* message);

}  // namespace kelvane::shell
