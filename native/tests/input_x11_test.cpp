// The input module against a real X server (run inside
// scripts/with-test-session: Xvfb, openbox, D-Bus). Input is injected with
// xdotool through XTest, so it travels the same path as a physical device's.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "input/counters.hpp"
#include "input/listener.hpp"
#include "lib/dispatcher.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xlib.h>

using namespace kelvane;
using namespace kelvane::input;

// Readable failures: "mouse 1, key 0, any 1".
namespace kelvane::input {
void PrintTo(const CounterValues& v, std::ostream* os) {
  *os << "mouse " << v.mouse << ", key " << v.key << ", any " << v.any;
}
}  // namespace kelvane::input
using namespace std::chrono_literals;

namespace {

// Runs a shell command line of this test; answers its standard output, or
// nothing when it failed.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

Json call(std::string_view name) {
  std::optional<Reply> reply;
  dispatch(command_table(), name, Json::object(), AppHandle{}, [&reply](Reply r) { reply = std::move(r); });
  EXPECT_TRUE(reply && reply->ok()) << name << ": " << (reply ? reply->error() : "no reply");
  return reply && reply->ok() ? reply->value() : Json();
}

CounterValues poll() {
  Json v = call("poll_input");
  return CounterValues{v.value("mouse", 0ull), v.value("key", 0ull), v.value("any", 0ull)};
}

CounterValues difference(const CounterValues& after, const CounterValues& before) {
  return {after.mouse - before.mouse, after.key - before.key, after.any - before.any};
}

bool reached(const CounterValues& now, const CounterValues& before, const CounterValues& delta) {
  return now.mouse >= before.mouse + delta.mouse && now.key >= before.key + delta.key &&
         now.any >= before.any + delta.any;
}

void start_and_wait_for_listener() {
  ASSERT_TRUE(start_listener());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (listener_state() == ListenerState::Starting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(listener_state(), ListenerState::Listening);
}

// Injects `xdotool_args` and answers how the counters moved. Waits until the
// expected change has arrived (the server delivers asynchronously), then a
// little longer, so that an event counted twice would show.
CounterValues counted_for(const std::string& xdotool_args, const CounterValues& expected) {
  CounterValues before = poll();
  EXPECT_TRUE(run("xdotool " + xdotool_args)) << xdotool_args;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!reached(poll(), before, expected) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  return difference(poll(), before);
}

}  // namespace

TEST(InputCountersX11, CountInjectedInputByKind) {
  start_and_wait_for_listener();
  struct Case {
    const char* xdotool_args;
    CounterValues expected;  // mouse, key, any
  };
  const std::vector<Case> cases = {
      {"click 1", {1, 0, 1}},  // press and release: one count
      {"click 3", {1, 0, 1}},
      {"click 2", {1, 0, 1}},
      {"click 8", {1, 0, 1}},                 // side button
      {"click 4", {1, 0, 1}},                 // one wheel notch
      {"click 7", {1, 0, 1}},                 // horizontal wheel
      {"key a b", {0, 2, 2}},                 // two letters
      {"key shift+a", {0, 2, 2}},             // a modifier is a key too
      {"mousemove_relative 7 5", {0, 0, 1}},  // a move counts only in `any`
      {"keydown c", {0, 1, 1}},
      {"keyup c", {0, 0, 0}},  // releases count nothing
      {"mousedown 1", {1, 0, 1}},
      {"mouseup 1", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counted_for(c.xdotool_args, c.expected), c.expected) << c.xdotool_args;
  }
}

TEST(InputCountersX11, ASecondPollWithoutInputAnswersTheSameValues) {
  start_and_wait_for_listener();
  counted_for("click 1", {1, 0, 1});
  Json first = call("poll_input");
  std::this_thread::sleep_for(300ms);
  Json second = call("poll_input");
  EXPECT_EQ(first, second);
  EXPECT_GE(first.value("mouse", 0), 1);
  EXPECT_GE(first.value("any", 0), 1);
}

namespace {

// An xterm of this test, ended with it.
class Xterm {
 public:
  Xterm() {
    const char* argv[] = {"xterm", "-class", "KelvaneProbe", "-e", "sleep", "60", nullptr};
    if (posix_spawnp(&pid_, "xterm", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~Xterm() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool activate(const std::string& window) {
  return run("timeout 10 xdotool windowactivate --sync " + window + " >/dev/null 2>&1").has_value();
}

// Waits until active_app answers `expected` (the window manager updates the
// active window asynchronously) and answers the last reply.
Json active_app_when(const Json& expected) {
  Json reply;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    reply = call("active_app");
    if (reply == expected) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return reply;
}

}  // namespace

TEST(ActiveAppX11, NamesTheActiveXtermByItsDesktopEntry) {
  EXPECT_EQ(active_app_when(nullptr), Json(nullptr)) << "no window is active yet";
  {
    Xterm xterm;
    ASSERT_GT(xterm.pid(), 0);
    std::optional<std::string> found = run("timeout 10 xdotool search --sync --class KelvaneProbe");
    ASSERT_TRUE(found) << "the xterm window did not appear";
    ASSERT_TRUE(activate(first_line(*found)));

    // Debian's xterm entry is named "XTerm".
    EXPECT_EQ(active_app_when("XTerm"), Json("XTerm"));
    // The same through kelvane-invoke, a process of its own.
    EXPECT_EQ(run(std::string(KELVANE_INVOKE) + " active_app '{}'"),
              std::optional<std::string>("\"XTerm\"\n"));
  }
  // Its window gone, nothing is active.
  EXPECT_EQ(active_app_when(nullptr), Json(nullptr));
}

TEST(ActiveAppX11, OurOwnWindowIsTheTracker) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0, 0);
  XStoreName(display, window, "Some page title");
  XMapWindow(display, window);
  XSync(display, False);
  EXPECT_TRUE(activate(std::to_string(window)));
  EXPECT_EQ(active_app_when("Kelvane Tracker"), Json("Kelvane Tracker"));
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  EXPECT_EQ(active_app_when(nullptr), Json(nullptr));
}
