// The input module's portable rules, without a display: the event-to-counter
// rule, the application-name text rules and the computer-name fallbacks.
#include <X11/extensions/XI2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "input/counters.hpp"
#include "input/device.hpp"
#include "input/listener.hpp"
#include "input/text.hpp"
#include "input/x11_listener.hpp"
#include "lib/dispatcher.hpp"

using namespace kelvane;
using namespace kelvane::input;

// Readable failures: "mouse 1, key 0, any 1".
namespace kelvane::input {
void PrintTo(const CounterValues& v, std::ostream* os) {
  *os << "mouse " << v.mouse << ", key " << v.key << ", any " << v.any;
}
}  // namespace kelvane::input

namespace {

struct Mask {
  unsigned char bits[4] = {};
  explicit Mask(std::initializer_list<int> valuators) {
    for (int v : valuators) XISetMask(bits, v);
  }
};

}  // namespace

TEST(InputCounters, RawEventsCountByTheEventTable) {
  struct Case {
    const char* what;
    int evtype;
    int detail;
    Mask mask;
    CounterValues expected;  // mouse, key, any
  };
  const std::vector<Case> cases = {
      {"key press", XI_RawKeyPress, 38, Mask{}, {0, 1, 1}},
      {"modifier press", XI_RawKeyPress, 50, Mask{}, {0, 1, 1}},
      {"key release", XI_RawKeyRelease, 38, Mask{}, {0, 0, 0}},
      {"left press", XI_RawButtonPress, 1, Mask{}, {1, 0, 1}},
      {"middle press", XI_RawButtonPress, 2, Mask{}, {1, 0, 1}},
      {"right press", XI_RawButtonPress, 3, Mask{}, {1, 0, 1}},
      {"back press", XI_RawButtonPress, 8, Mask{}, {1, 0, 1}},
      {"forward press", XI_RawButtonPress, 9, Mask{}, {1, 0, 1}},
      {"wheel up", XI_RawButtonPress, 4, Mask{}, {1, 0, 1}},
      {"wheel down", XI_RawButtonPress, 5, Mask{}, {1, 0, 1}},
      {"wheel left", XI_RawButtonPress, 6, Mask{}, {1, 0, 1}},
      {"wheel right", XI_RawButtonPress, 7, Mask{}, {1, 0, 1}},
      {"button 10", XI_RawButtonPress, 10, Mask{}, {0, 0, 0}},
      {"left release", XI_RawButtonRelease, 1, Mask{}, {0, 0, 0}},
      {"wheel release", XI_RawButtonRelease, 4, Mask{}, {0, 0, 0}},
      {"motion x and y", XI_RawMotion, 0, Mask{0, 1}, {0, 0, 1}},
      {"motion x only", XI_RawMotion, 0, Mask{0}, {0, 0, 1}},
      {"motion y only", XI_RawMotion, 0, Mask{1}, {0, 0, 1}},
      {"smooth scroll motion", XI_RawMotion, 0, Mask{3}, {0, 0, 0}},
      {"pressure only", XI_RawMotion, 0, Mask{2}, {0, 0, 0}},
      {"touch begin", XI_RawTouchBegin, 0, Mask{0, 1}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    InputCounters counters;
    counters.count(raw_event_kind(c.evtype, c.detail, c.mask.bits, sizeof c.mask.bits));
    EXPECT_EQ(counters.read(), c.expected) << c.what;
  }
}

TEST(InputCounters, RawMotionWithoutAValuatorMaskIsNotAMove) {
  EXPECT_EQ(raw_event_kind(XI_RawMotion, 0, nullptr, 0), InputKind::Ignored);
  Mask short_mask{0};
  EXPECT_EQ(raw_event_kind(XI_RawMotion, 0, short_mask.bits, 0), InputKind::Ignored);
}

TEST(InputCounters, OnlyEverAddOnePerCounterAndEvent) {
  InputCounters counters;
  for (InputKind kind :
       {InputKind::KeyDown, InputKind::KeyDown, InputKind::KeyUp, InputKind::ButtonDown, InputKind::ButtonUp,
        InputKind::Wheel, InputKind::PointerMove, InputKind::PointerMove, InputKind::Ignored}) {
    counters.count(kind);
  }
  EXPECT_EQ(counters.read(), (CounterValues{2, 2, 6}));
  // A read changes nothing.
  EXPECT_EQ(counters.read(), (CounterValues{2, 2, 6}));
}

TEST(InputCounters, CountFromManyThreadsWithoutLosingEvents) {
  InputCounters counters;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counters] {
      for (int i = 0; i < 10000; ++i) {
        counters.count(InputKind::KeyDown);
        counters.count(InputKind::Wheel);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counters.read(), (CounterValues{40000, 40000, 80000}));
}

TEST(InputListener, WithoutADisplayEndsQuietlyAndCountsNothing) {
  unsetenv("DISPLAY");
  ASSERT_TRUE(start_listener());
  EXPECT_TRUE(start_listener()) << "a second start is harmless";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listener_state() != ListenerState::Stopped && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(listener_state(), ListenerState::Stopped);

  std::optional<Reply> reply;
  dispatch(command_table(), "poll_input", Json::object(), AppHandle{},
           [&reply](Reply r) { reply = std::move(r); });
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_EQ(reply->value(), (Json{{"mouse", 0}, {"key", 0}, {"any", 0}}));
}

TEST(ActiveApp, WithoutADisplayIsNullNotAnError) {
  unsetenv("DISPLAY");
  std::optional<Reply> reply;
  dispatch(command_table(), "active_app", Json::object(), AppHandle{},
           [&reply](Reply r) { reply = std::move(r); });
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_TRUE(reply->value().is_null());
}

TEST(AppName, TrimsDropsLowerCaseExeAndKeepsSixtyCharacters) {
  const std::string sixty_letters(60, 'a');
  // 61 three-byte characters: the cut must fall between characters.
  std::string long_multibyte;
  for (int i = 0; i < 61; ++i) long_multibyte += "\u20ac";
  std::string sixty_euros;
  for (int i = 0; i < 60; ++i) sixty_euros += "\u20ac";

  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"XTerm", "XTerm"},
      {"  Firefox\t\n", "Firefox"},
      {"\u00a0\u2003Editor\u3000", "Editor"},  // Unicode white space, not only ASCII
      {"notepad.exe", "notepad"},
      {"setup.exe.exe", "setup"},
      {"tool.EXE", "tool.EXE"},
      {"tool.Exe", "tool.Exe"},
      {"app.exe ", "app"},   // trimmed before the ending is looked at
      {"app .exe", "app "},  // not trimmed again afterwards
      {".exe", std::nullopt},
      {".exe.exe", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {sixty_letters + "b", sixty_letters},
      {sixty_letters, sixty_letters},
      {long_multibyte, sixty_euros},
      {"Caf\u00e9 \U0001F600 Studio", "Caf\u00e9 \U0001F600 Studio"},
      {"bad\xff", std::nullopt},
      {"\xc3", std::nullopt},
      {"\xed\xa0\x80", std::nullopt},  // a UTF-16 surrogate is no character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_app_name(c.raw), c.expected) << "raw: \"" << c.raw << "\"";
  }
}

TEST(AppName, CountsCharactersNotBytesWhenCutting) {
  std::string text;
  for (int i = 0; i < 70; ++i) text += "\U0001F600";  // four bytes each
  std::optional<std::string> name = normalize_app_name(text);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 60u * 4);
  EXPECT_TRUE(is_valid_utf8(*name));
}

TEST(Utf8, NulIsAValidCharacter) {
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  EXPECT_TRUE(is_valid_utf8(std::string("\0", 1)));
  EXPECT_FALSE(is_valid_utf8(std::string("a\0\xff", 3)));
}

namespace {

// Fake name sources: variables from a table, `hostname` from a value.
NameSources fake_sources(std::vector<std::pair<std::string, std::string>> variables,
                         std::optional<std::string> hostname_output, int* hostname_runs = nullptr) {
  return NameSources{[variables](const char* name) -> std::optional<std::string> {
                       for (const auto& [key, value] : variables) {
                         if (key == name) return value;
                       }
                       return std::nullopt;
                     },
                     [hostname_output, hostname_runs]() {
                       if (hostname_runs != nullptr) ++*hostname_runs;
                       return hostname_output;
                     }};
}

}  // namespace

TEST(DeviceName, TakesTheFirstUsableSourceInOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;
    std::optional<std::string> hostname_output;
    std::string expected;
    bool runs_hostname;
  };
  const std::vector<Case> cases = {
      {"COMPUTERNAME first", {{"COMPUTERNAME", "DESK-01"}, {"HOSTNAME", "other"}}, "cmd", "DESK-01", false},
      {"COMPUTERNAME taken unchanged",
       {{"COMPUTERNAME", "  spaced name \n"}},
       "cmd",
       "  spaced name \n",
       false},
      {"empty COMPUTERNAME still wins", {{"COMPUTERNAME", ""}, {"HOSTNAME", "other"}}, "cmd", "", false},
      {"HOSTNAME when COMPUTERNAME unset", {{"HOSTNAME", "box"}}, "cmd", "box", false},
      {"empty HOSTNAME still wins", {{"HOSTNAME", ""}}, "cmd", "", false},
      {"invalid COMPUTERNAME skipped",
       {{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "box"}},
       "cmd",
       "box",
       false},
      {"both invalid: hostname",
       {{"COMPUTERNAME", "\xc3"}, {"HOSTNAME", "\xff"}},
       "laptop\n",
       "laptop",
       true},
      {"both unset: hostname trimmed", {}, "  laptop.local \r\n", "laptop.local", true},
      {"hostname printing nothing", {}, "", "", true},
      {"hostname invalid UTF-8", {}, "lap\xfftop\n", "", true},
      {"hostname cannot run", {}, std::nullopt, "", true},
      {"non-ASCII name", {{"COMPUTERNAME", "Jürgens-PC"}}, "cmd", "Jürgens-PC", false},
  };
  for (const Case& c : cases) {
    int runs = 0;
    EXPECT_EQ(computer_name(fake_sources(c.variables, c.hostname_output, &runs)), c.expected) << c.what;
    EXPECT_EQ(runs > 0, c.runs_hostname) << c.what;
  }
}

namespace {

// Sets or unsets environment variables for one test and puts them back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    for (auto& [saved, value] : saved_) {
      if (saved == name) return;
    }
    const char* current = std::getenv(name);
    saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string system_host_name() {
  char buffer[256] = {};
  gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

}  // namespace

TEST(DeviceName, ReadsTheRealEnvironmentAndHostnameCommand) {
  ScopedEnvironment env;
  env.set("COMPUTERNAME", "Büro-PC");
  env.set("HOSTNAME", "ignored");
  EXPECT_EQ(device_info().name, "Büro-PC");

  env.set("COMPUTERNAME", nullptr);
  env.set("HOSTNAME", "");
  EXPECT_EQ(device_info().name, "");

  env.set("HOSTNAME", nullptr);
  EXPECT_EQ(device_info().name, system_host_name());

  // No `hostname` program to be found: an empty name, not a failure.
  std::filesystem::path empty_dir =
      std::filesystem::temp_directory_path() / ("kelvane-no-bin-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty_dir);
  env.set("PATH", empty_dir.c_str());
  EXPECT_EQ(device_info().name, "");
  std::filesystem::remove(empty_dir);
}

TEST(DeviceInfo, AnswersTheBuildsOsAndArchitectureThroughTheBridge) {
  ScopedEnvironment env;
  env.set("COMPUTERNAME", "desk \u00b7 7");
  std::optional<Reply> reply;
  dispatch(command_table(), "device_info", Json{{"extra", 1}}, AppHandle{},
           [&reply](Reply r) { reply = std::move(r); });
  ASSERT_TRUE(reply && reply->ok());
  Json expected{{"name", "desk \u00b7 7"}, {"os", "linux"}};
#if defined(__x86_64__)
  expected["arch"] = "x86_64";
#else
  expected["arch"] = build_arch();
#endif
  EXPECT_EQ(reply->value(), expected);
}
