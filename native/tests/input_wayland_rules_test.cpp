// The Wayland activity sources' rules without a compositor: evdev frames on
// recorded event streams, the input-device folder's hot-plug on stand-in
// device nodes, and the seconds counted from idle notifications.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "input/counters.hpp"
#include "input/evdev_listener.hpp"
#include "input/evdev_rules.hpp"
#include "input/gnome_extension.hpp"
#include "input/idle_listener.hpp"
#include "input/idle_seconds.hpp"

using namespace kelvane::input;

namespace {

struct Ev {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
};

CounterValues replay(const std::vector<Ev>& stream) {
  InputCounters counters;
  EvdevFrames frames;
  for (const Ev& e : stream) frames.feed(e.type, e.code, e.value, counters);
  return counters.read();
}

constexpr Ev kSyn{EV_SYN, SYN_REPORT, 0};

// Streams as evtest prints them for real devices (timestamps left out).
TEST(EvdevFrames, CountsRecordedStreamsAsTheX11TableDoes) {
  struct Case {
    const char* name;
    std::vector<Ev> stream;
    CounterValues expected;
  };
  const std::vector<Case> cases = {
      {"mouse: three motion frames, x and y in one",
       {{EV_REL, REL_X, 3}, {EV_REL, REL_Y, -1}, kSyn, {EV_REL, REL_X, 1}, kSyn, {EV_REL, REL_Y, 2}, kSyn},
       {0, 0, 3}},
      {"mouse: left click (scan code, press, release)",
       {{EV_MSC, MSC_SCAN, 90001},
        {EV_KEY, BTN_LEFT, 1},
        kSyn,
        {EV_MSC, MSC_SCAN, 90001},
        {EV_KEY, BTN_LEFT, 0},
        kSyn},
       {1, 0, 1}},
      {"mouse: side buttons and middle",
       {{EV_KEY, BTN_SIDE, 1}, kSyn, {EV_KEY, BTN_EXTRA, 1}, kSyn, {EV_KEY, BTN_MIDDLE, 1}, kSyn},
       {3, 0, 3}},
      {"mouse: a move and a click in one frame",
       {{EV_REL, REL_X, 1}, {EV_KEY, BTN_RIGHT, 1}, kSyn},
       {1, 0, 2}},
      {"wheel: hi-res units beside the notches count once per notch",
       {{EV_REL, REL_WHEEL, -1},
        {EV_REL, REL_WHEEL_HI_RES, -120},
        kSyn,
        {EV_REL, REL_HWHEEL, 2},
        {EV_REL, REL_HWHEEL_HI_RES, 240},
        kSyn},
       {3, 0, 3}},
      {"wheel: hi-res only (half a notch) counts nothing", {{EV_REL, REL_WHEEL_HI_RES, 60}, kSyn}, {0, 0, 0}},
      // A forged or broken device: one bounded addition, never 2^31 steps.
      {"wheel: an absurd value counts a bounded number of steps",
       {{EV_REL, REL_WHEEL, INT32_MIN}, kSyn, {EV_REL, REL_HWHEEL, INT32_MAX}, kSyn},
       {32, 0, 32}},
      {"keyboard: press, two repeats, release",
       {{EV_MSC, MSC_SCAN, 30},
        {EV_KEY, KEY_A, 1},
        kSyn,
        {EV_KEY, KEY_A, 2},
        kSyn,
        {EV_KEY, KEY_A, 2},
        kSyn,
        {EV_KEY, KEY_A, 0},
        kSyn},
       {0, 3, 3}},
      {"keyboard: modifiers and media keys are keys",
       {{EV_KEY, KEY_LEFTSHIFT, 1}, kSyn, {EV_KEY, KEY_VOLUMEUP, 1}, kSyn, {EV_KEY, KEY_FN, 1}, kSyn},
       {0, 3, 3}},
      {"keyboard: LED and autorepeat settings count nothing",
       {{EV_LED, LED_CAPSL, 1}, kSyn, {EV_REP, REP_DELAY, 250}, kSyn},
       {0, 0, 0}},
      {"touchpad: finger motion is one move per frame, touch itself nothing",
       {{EV_KEY, BTN_TOUCH, 1},
        {EV_KEY, BTN_TOOL_FINGER, 1},
        {EV_ABS, ABS_MT_POSITION_X, 100},
        {EV_ABS, ABS_MT_POSITION_Y, 200},
        {EV_ABS, ABS_X, 100},
        {EV_ABS, ABS_Y, 200},
        kSyn,
        {EV_ABS, ABS_MT_POSITION_X, 104},
        {EV_ABS, ABS_X, 104},
        kSyn,
        {EV_KEY, BTN_TOUCH, 0},
        kSyn},
       {0, 0, 2}},
      {"touchpad: a physical click is a button", {{EV_KEY, BTN_LEFT, 1}, kSyn}, {1, 0, 1}},
      {"gamepad and joystick buttons count nothing",
       {{EV_KEY, BTN_SOUTH, 1}, kSyn, {EV_KEY, BTN_TRIGGER, 1}, kSyn},
       {0, 0, 0}},
      {"a dropped frame is thrown away up to the next report",
       {{EV_REL, REL_X, 1},
        {EV_SYN, SYN_DROPPED, 0},
        {EV_KEY, KEY_B, 1},
        {EV_REL, REL_Y, 1},
        kSyn,
        {EV_REL, REL_X, 1},
        kSyn},
       {0, 0, 1}},
      {"motion without a closing report is not yet a frame",
       {{EV_REL, REL_X, 1}, {EV_REL, REL_Y, 1}},
       {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(replay(c.stream), c.expected) << c.name;
}

// Stand-in device nodes: FIFOs named like the kernel's, written with the
// kernel's record layout.
class EvdevFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("kelvane-evdev-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string node(const char* name) {
    std::string path = (folder_ / name).string();
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  static void write_events(int fd, const std::vector<Ev>& stream) {
    for (const Ev& e : stream) {
      input_event event{};
      event.type = e.type;
      event.code = e.code;
      event.value = e.value;
      ASSERT_EQ(write(fd, &event, sizeof event), static_cast<ssize_t>(sizeof event));
    }
  }

  std::filesystem::path folder_;
};

template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(EvdevFolder, ReadableOnlyWithAnEventNodeThatOpens) {
  EXPECT_FALSE(evdev_readable(folder_.string()));
  EXPECT_FALSE(evdev_readable((folder_ / "missing").string()));
  node("mouse0");  // the legacy mousedev nodes are not read
  EXPECT_FALSE(evdev_readable(folder_.string()));
  node("event3");
  EXPECT_TRUE(evdev_readable(folder_.string()));
}

// The listener thread never ends (like the process's): the folder and its
// counters are kept alive past the test on purpose.
TEST_F(EvdevFolder, PicksUpDevicesPluggedInAndDropsRemovedOnes) {
  static InputCounters counters;
  static std::atomic<ListenerState> state{ListenerState::Starting};
  const std::string first = node("event0");
  std::thread([folder = folder_.string()] { run_evdev_listener(counters, state, folder); }).detach();
  ASSERT_TRUE(eventually([] { return state.load() == ListenerState::Listening; }));

  int keyboard = open(first.c_str(), O_WRONLY);
  ASSERT_GE(keyboard, 0);
  write_events(keyboard, {{EV_KEY, KEY_A, 1}, kSyn, {EV_KEY, KEY_A, 0}, kSyn});
  ASSERT_TRUE(eventually([] { return counters.read() == CounterValues{0, 1, 1}; }));

  // Plugged in while running.
  const std::string second = node("event7");
  int mouse = -1;
  ASSERT_TRUE(eventually([&] { return (mouse = open(second.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  write_events(mouse, {{EV_REL, REL_X, 2}, kSyn, {EV_KEY, BTN_LEFT, 1}, kSyn});
  ASSERT_TRUE(eventually([] { return counters.read() == CounterValues{1, 1, 3}; }));

  // Unplugged: the writer goes away, the node is removed; the other device
  // still counts.
  close(mouse);
  std::filesystem::remove(second);
  write_events(keyboard, {{EV_KEY, KEY_B, 1}, kSyn});
  EXPECT_TRUE(eventually([] { return counters.read() == CounterValues{1, 2, 4}; }));
  close(keyboard);
}

// The listener in a child process, its counters in memory shared with the
// test, so the test can pause it (SIGSTOP) as a suspend does, change the
// devices meanwhile, and let it see everything at once.
class PausableListener {
 public:
  explicit PausableListener(const std::string& folder) {
    void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared_ = new (shared) Shared();
    pid_ = fork();
    if (pid_ == 0) {
      run_evdev_listener(shared_->counters, shared_->state, folder);
      _exit(1);
    }
  }
  ~PausableListener() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    munmap(shared_, sizeof(Shared));
  }
  bool listening() {
    return eventually([&] { return shared_->state.load() == ListenerState::Listening; });
  }
  CounterValues read() const { return shared_->counters.read(); }
  void pause() {
    kill(pid_, SIGSTOP);
    waitpid(pid_, nullptr, WUNTRACED);
  }
  void resume() { kill(pid_, SIGCONT); }

 private:
  struct Shared {
    InputCounters counters;
    std::atomic<ListenerState> state{ListenerState::Starting};
  };
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// A keyboard replugged under the same node while the listener is paused
// (resume from suspend): the old handle's hang-up must not close the new
// device, which keeps counting.
TEST_F(EvdevFolder, FollowsADeviceReplacedUnderTheSameNameWhilePaused) {
  const std::string path = node("event0");
  PausableListener listener(folder_.string());
  ASSERT_TRUE(listener.listening());
  int keyboard = -1;
  ASSERT_TRUE(eventually([&] { return (keyboard = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  write_events(keyboard, {{EV_KEY, KEY_A, 1}, kSyn});
  ASSERT_TRUE(eventually([&] { return listener.read() == CounterValues{0, 1, 1}; }));

  listener.pause();
  close(keyboard);  // the old device hangs up
  std::filesystem::remove(path);
  node("event0");  // the new device, same name
  listener.resume();

  int again = -1;
  ASSERT_TRUE(eventually([&] { return (again = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
      << "the new device under the old name is not read";
  write_events(again, {{EV_KEY, KEY_B, 1}, kSyn});
  EXPECT_TRUE(eventually([&] { return listener.read() == CounterValues{0, 2, 2}; }));
  close(again);
}

// More folder changes than the watch's queue holds while paused: the device
// plugged in among them is found by the rescan that the overflow starts.
TEST_F(EvdevFolder, RescansTheFolderWhenTheWatchOverflows) {
  PausableListener listener(folder_.string());
  ASSERT_TRUE(listener.listening());
  listener.pause();
  long queued = 16384;
  if (FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (fscanf(f, "%ld", &queued) != 1) queued = 16384;
    fclose(f);
  }
  const std::string churn = (folder_ / "churn").string();
  for (long i = 0; i <= queued / 2 + 1; ++i) {
    const int fd = open(churn.c_str(), O_WRONLY | O_CREAT, 0600);
    close(fd);
    unlink(churn.c_str());
  }
  const std::string path = node("event5");
  listener.resume();
  int mouse = -1;
  ASSERT_TRUE(eventually([&] { return (mouse = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
      << "the device plugged in during the overflow was never opened";
  write_events(mouse, {{EV_KEY, BTN_LEFT, 1}, kSyn});
  EXPECT_TRUE(eventually([&] { return listener.read() == CounterValues{1, 0, 1}; }));
  close(mouse);
}

TEST(IdleSeconds, CountsOnlySecondsKnownToHaveHadInput) {
  // Events of one session on a millisecond clock: r = resumed, i = idled,
  // t = tick, a = armed; each with the seconds it adds.
  struct Step {
    char what;
    std::int64_t at_ms;
    std::uint64_t adds;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a short burst: the resume's second only", {{'r', 10'200, 1}, {'t', 10'900, 0}, {'i', 11'300, 0}}},
      {"input across a second boundary ends with its last input's second",
       {{'r', 10'200, 1}, {'i', 12'100, 1}}},
      {"a long stretch counts whole seconds as they become certain",
       {{'r', 10'500, 1},
        {'t', 11'900, 0},
        {'t', 12'000, 0},
        {'t', 14'250, 2},
        {'i', 16'700, 3},
        {'t', 20'000, 0}}},
      {"the idle state at start is unknown: nothing until the first resume",
       {{'i', 5'000, 0}, {'t', 9'000, 0}, {'r', 9'500, 1}}},
      // a = armed: the notification was made then.
      {"no idle a timeout after arming: input all along, from the first whole second",
       {{'a', 10'300, 0}, {'t', 11'500, 0}, {'t', 13'100, 1}, {'t', 20'000, 7}, {'i', 41'000, 22}}},
      {"armed on a second's boundary: that second is whole",
       {{'a', 10'000, 0}, {'t', 12'000, 1}, {'i', 13'500, 2}}},
      {"an idle a timeout after arming, even a late one, means no input",
       {{'a', 10'998, 0}, {'t', 11'500, 0}, {'i', 12'200, 0}, {'t', 20'000, 0}, {'r', 21'000, 1}}},
      {"a stretch from arming then a resume counts each second once",
       {{'a', 10'300, 0}, {'i', 14'600, 3}, {'r', 14'700, 1}, {'i', 16'400, 1}}},
      {"a second is never counted twice",
       {{'r', 1'000, 1}, {'t', 5'000, 2}, {'t', 5'000, 0}, {'i', 5'500, 1}, {'r', 5'600, 1}}},
      {"a second idle without a resume adds nothing", {{'r', 1'000, 1}, {'i', 4'000, 2}, {'i', 9'000, 0}}},
  };
  for (const Case& c : cases) {
    IdleSeconds seconds;
    for (const Step& s : c.steps) {
      if (s.what == 'a') {
        seconds.armed(s.at_ms);
        continue;
      }
      const std::uint64_t added = s.what == 'r'   ? seconds.resumed(s.at_ms)
                                  : s.what == 'i' ? seconds.idled(s.at_ms)
                                                  : seconds.tick(s.at_ms);
      EXPECT_EQ(added, s.adds) << c.name << ": " << s.what << " at " << s.at_ms;
    }
  }
}

TEST(MutterIdle, InputBetweenTwoQuestionsWhenIdleIsShorter) {
  EXPECT_TRUE(input_since_last_ask(1000, 0));
  EXPECT_TRUE(input_since_last_ask(1003, 999));
  EXPECT_FALSE(input_since_last_ask(1000, 1000));
  EXPECT_FALSE(input_since_last_ask(1000, 86'400'000));
  EXPECT_FALSE(input_since_last_ask(0, 0));
}

}  // namespace

// GNOME Shell: the build of the tracker's extension that the Shell can load
// decides its standing; a build for another Shell version (out of date) or
// one the Shell does not know counts as missing, never as off.
TEST(GnomeExtensionStanding, TheLoadableBuildDecides) {
  constexpr int kEnabled = 1, kDisabled = 2, kError = 3, kOutOfDate = 4, kInitialized = 6, kEnabling = 8;
  const std::string modern = kGnomeExtensionUuids[0];
  const std::string classic = kGnomeExtensionUuids[1];
  struct Case {
    std::optional<int> modern_state, classic_state;
    GnomeExtension expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, GnomeExtension::Missing},
      {kOutOfDate, kOutOfDate, GnomeExtension::Missing},
      {kOutOfDate, kEnabled, GnomeExtension::On},
      {kEnabled, kOutOfDate, GnomeExtension::On},
      {kOutOfDate, kDisabled, GnomeExtension::Off},
      {kOutOfDate, kInitialized, GnomeExtension::Off},
      {std::nullopt, kDisabled, GnomeExtension::Off},
      {kOutOfDate, kError, GnomeExtension::Failed},
      {kError, kDisabled, GnomeExtension::Failed},
      {kOutOfDate, kEnabling, GnomeExtension::Missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gnome_extension_standing({{modern, c.modern_state}, {classic, c.classic_state}}), c.expected)
        << c.modern_state.value_or(-1) << "/" << c.classic_state.value_or(-1);
  }
}

// The extension names a matched window by its desktop entry id; the
// desktop-entry lookup wants the id without the ending, as on wlroots.
TEST(GnomeExtensionStanding, DesktopEntryIdsLoseTheirEnding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"org.gnome.TextEditor.desktop", "org.gnome.TextEditor"},
      {"foot.desktop", "foot"},
      {"weston-terminal", "weston-terminal"},
      {".desktop", ".desktop"},
      {"a.desktop.desktop", "a.desktop"},
      {"foot.Desktop", "foot.Desktop"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(without_desktop_suffix(id), expected) << id;
}
