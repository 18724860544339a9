// The Windows input facilities: the low-level hooks counting injected input
// exactly, the foreground application of another program's window (with and
// without a version resource), and the device identity, through the bridge
// and through kelvane-invoke.exe in new processes.
#include <gtest/gtest.h>

#include "input/counters.hpp"
#include "input/device.hpp"
#include "input/foreground.hpp"
#include "input/hook_listener_win32.hpp"
#include "input/listener.hpp"
#include "lib/dispatcher.hpp"
#include "win_test_support.hpp"

namespace kelvane::input {
namespace {

using namespace wintest;

TEST(HookMessages, EveryMessageOfTheCountingTableMapsToItsKind) {
  const struct {
    WPARAM message;
    bool keyboard;
    InputKind kind;
  } cases[] = {
      {WM_KEYDOWN, true, InputKind::KeyDown},          {WM_SYSKEYDOWN, true, InputKind::KeyDown},
      {WM_KEYUP, true, InputKind::KeyUp},              {WM_SYSKEYUP, true, InputKind::KeyUp},
      {WM_LBUTTONDOWN, false, InputKind::ButtonDown},  {WM_RBUTTONDOWN, false, InputKind::ButtonDown},
      {WM_MBUTTONDOWN, false, InputKind::ButtonDown},  {WM_XBUTTONDOWN, false, InputKind::ButtonDown},
      {WM_LBUTTONUP, false, InputKind::ButtonUp},      {WM_RBUTTONUP, false, InputKind::ButtonUp},
      {WM_MBUTTONUP, false, InputKind::ButtonUp},      {WM_XBUTTONUP, false, InputKind::ButtonUp},
      {WM_MOUSEWHEEL, false, InputKind::Wheel},        {WM_MOUSEHWHEEL, false, InputKind::Wheel},
      {WM_MOUSEMOVE, false, InputKind::PointerMove},   {WM_CHAR, true, InputKind::Ignored},
      {WM_LBUTTONDBLCLK, false, InputKind::Ignored},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.keyboard ? keyboard_hook_kind(c.message) : mouse_hook_kind(c.message), c.kind)
        << "message 0x" << std::hex << c.message;
  }
}

CounterValues poll() {
  Reply reply = Result<Json>(Json());
  dispatch(command_table(), "poll_input", Json::object(), AppHandle{}, [&](Reply r) { reply = std::move(r); });
  EXPECT_TRUE(reply.ok());
  return {reply->at("mouse").get<std::uint64_t>(), reply->at("key").get<std::uint64_t>(),
          reply->at("any").get<std::uint64_t>()};
}

INPUT mouse(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

INPUT key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

TEST(Hooks, CountInjectedInputExactlyByTheCountingTable) {
  ASSERT_TRUE(start_listener());
  ASSERT_TRUE(eventually([] { return listener_state() == ListenerState::Listening; }));
  EXPECT_EQ(activity_source(), ActivitySource::InputDevices);

  const struct {
    const char* what;
    std::vector<INPUT> inputs;
    CounterValues added;
  } cases[] = {
      {"two letters typed", {key('A', false), key('A', true), key('B', false), key('B', true)}, {0, 2, 2}},
      {"a held key repeating twice", {key(VK_SHIFT, false), key(VK_SHIFT, false), key(VK_SHIFT, false),
                                      key(VK_SHIFT, true)}, {0, 3, 3}},
      {"one left click", {mouse(MOUSEEVENTF_LEFTDOWN), mouse(MOUSEEVENTF_LEFTUP)}, {1, 0, 1}},
      {"right, middle and a side button",
       {mouse(MOUSEEVENTF_RIGHTDOWN), mouse(MOUSEEVENTF_RIGHTUP), mouse(MOUSEEVENTF_MIDDLEDOWN),
        mouse(MOUSEEVENTF_MIDDLEUP), mouse(MOUSEEVENTF_XDOWN, 0, 0, XBUTTON1), mouse(MOUSEEVENTF_XUP, 0, 0, XBUTTON1)},
       {3, 0, 3}},
      {"a wheel notch each way, and a big one",
       {mouse(MOUSEEVENTF_WHEEL, 0, 0, WHEEL_DELTA), mouse(MOUSEEVENTF_HWHEEL, 0, 0, WHEEL_DELTA),
        mouse(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-3 * WHEEL_DELTA))},
       {3, 0, 3}},
      {"three pointer moves", {mouse(MOUSEEVENTF_MOVE, 5, 0), mouse(MOUSEEVENTF_MOVE, 0, 5),
                               mouse(MOUSEEVENTF_MOVE, -5, -5)}, {0, 0, 3}},
  };
  for (const auto& c : cases) {
    const CounterValues before = poll();
    std::vector<INPUT> inputs = c.inputs;
    ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size()) << c.what;
    const CounterValues want{before.mouse + c.added.mouse, before.key + c.added.key, before.any + c.added.any};
    EXPECT_TRUE(eventually([&] { return poll() == want; }, std::chrono::seconds(5))) << c.what;
    // Nothing counted twice or late.
    Sleep(150);
    const CounterValues after = poll();
    EXPECT_EQ(after.mouse, want.mouse) << c.what;
    EXPECT_EQ(after.key, want.key) << c.what;
    EXPECT_EQ(after.any, want.any) << c.what;
  }
  EXPECT_EQ(poll(), poll()) << "a second poll without input answers the same";
}

// The probe's window in front, then active_app in-process and in a new
// kelvane-invoke.exe (which has no window of its own to confuse it with).
TEST(Foreground, NamesTheFrontWindowsProgramByTheVersionResource) {
  const struct {
    const wchar_t* probe;
    const char* want;
  } cases[] = {
      {L"probe_described.exe", "Kelvane Probe Window"},  // trimmed, ".exe" removed
      {L"probe_plain.exe", "probe_plain"},               // no resource: the file name without extension
      {L"probe_long.exe", "Kelvane Probe Caf\u00e9 \u00b7 a description that runs well past sixty"},
  };
  for (const auto& c : cases) {
    Process probe(bin_dir() / c.probe, {});
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(eventually([&] {
      DWORD pid = 0;
      GetWindowThreadProcessId(GetForegroundWindow(), &pid);
      return pid == probe.pid();
    })) << "the probe's window never came to the front";
    EXPECT_EQ(active_app().value_or("(null)"), c.want);
    Outcome run = invoke("active_app");
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(run.out, Json(c.want).dump());
  }
}

TEST(DeviceInfo, NameFollowsComputerNameThenHostnameThenTheCommand) {
  Process hostname(L"C:\\windows\\system32\\hostname.exe", {});
  std::string host = hostname.finish().out;
  while (!host.empty() && (host.back() == '\n' || host.back() == '\r' || host.back() == ' ')) host.pop_back();
  ASSERT_FALSE(host.empty());

  const struct {
    std::optional<std::wstring> computer_name, hostname;
    std::string want;
  } cases[] = {
      {L"Zo\u00eb-PC \u2603", L"other", "Zo\u00eb-PC \u2603"},
      {L"", L"other", ""},  // set and empty: taken unchanged
      {std::wstring(1, static_cast<wchar_t>(0xD800)), L"host-c", "host-c"},  // not valid UTF-16: the next source
      {std::nullopt, L" host-b ", " host-b "},
      {std::nullopt, std::nullopt, host},
  };
  for (const auto& c : cases) {
    const std::wstring env = environment_with({{L"COMPUTERNAME", c.computer_name}, {L"HOSTNAME", c.hostname}});
    Outcome run = invoke("device_info", "{}", &env);
    ASSERT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(Json::parse(run.out), (Json{{"name", c.want}, {"os", "windows"}, {"arch", "x86_64"}})) << run.out;
  }
}

}  // namespace
}  // namespace kelvane::input
