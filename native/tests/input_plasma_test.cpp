// The foreground application on KDE Plasma, against a stand-in for KWin: a
// small compositor (libwayland-server, in a thread of this test) that offers
// org_kde_plasma_window_management and nothing wlr, and plays a recorded
// sequence of window events to each client that binds it, as KWin would.
//
// A sequence runs in order. An announcement goes out at once; an event of a
// window waits until the client has asked for that window's object, as on a
// real connection nothing can reach a window the client does not hold. So a
// window announced late is answered only after the client's next round trip.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/foreground.hpp"
#include "protocols/plasma-window-management-server.h"
#include "protocols/wlr-foreign-toplevel-management-unstable-v1-server.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kActive = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
constexpr std::uint32_t kMinimized = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MINIMIZED;
constexpr std::uint32_t kMaximized = ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_MAXIMIZED;

// One event of a recorded sequence.
struct Step {
  enum Kind { Map, AppId, State, Ready, Unmap } kind;
  std::string window;
  std::string app_id;
  std::uint32_t flags = 0;
};
Step map(std::string w) { return {Step::Map, std::move(w), {}, 0}; }
Step app_id(std::string w, std::string id) { return {Step::AppId, std::move(w), std::move(id), 0}; }
Step state(std::string w, std::uint32_t flags) { return {Step::State, std::move(w), {}, flags}; }
Step ready(std::string w) { return {Step::Ready, std::move(w), {}, 0}; }
Step unmap(std::string w) { return {Step::Unmap, std::move(w), {}, 0}; }

// A KWin window as a real session announces it: state as it knows it, then
// initial_state.
std::vector<Step> window(const std::string& w, const std::string& id, std::uint32_t flags) {
  return {map(w), app_id(w, id), state(w, flags), ready(w)};
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Windows that exist when the client binds: KWin announces them all before
// any of their state.
std::vector<Step> at_bind(std::initializer_list<std::vector<Step>> windows) {
  std::vector<Step> all = join(windows);
  std::stable_partition(all.begin(), all.end(), [](const Step& step) { return step.kind == Step::Map; });
  return all;
}

class StandIn {
 public:
  // `version` 0 offers no window management at all; `both_announcements`
  // sends window and window_with_uuid for each window, as some compositors do.
  explicit StandIn(std::vector<Step> script, std::uint32_t version = 16, bool both_announcements = false)
      : script_(std::move(script)), version_(version), both_announcements_(both_announcements) {
    start();
  }
  // Offers a wlr foreign-toplevel list too, of one activated toplevel.
  StandIn(std::vector<Step> script, std::string wlr_app_id)
      : script_(std::move(script)),
        version_(16),
        both_announcements_(false),
        wlr_app_id_(std::move(wlr_app_id)) {
    start();
  }
  ~StandIn() {
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  const std::string& socket() const { return socket_; }
  // Window objects the clients asked for, over every binding.
  int asked() const { return asked_; }

 private:
  void start() {
    display_ = wl_display_create();
    const char* socket = wl_display_add_socket_auto(display_);
    if (socket != nullptr) socket_ = socket;
    if (version_ > 0) {
      wl_global_create(display_, &org_kde_plasma_window_management_interface, static_cast<int>(version_),
                       this, bind);
    }
    if (!wlr_app_id_.empty()) {
      wl_global_create(display_, &zwlr_foreign_toplevel_manager_v1_interface, 3, this, bind_wlr);
    }
    thread_ = std::thread([this] { wl_display_run(display_); });
  }

  // One client's binding: how far its sequence has played, its windows.
  struct Binding {
    StandIn* stand_in = nullptr;
    wl_resource* manager = nullptr;
    std::size_t next = 0;
    std::map<std::string, wl_resource*> windows;
  };
  struct WindowRef {
    Binding* binding;
    std::string name;
  };

  std::uint32_t id_of(const std::string& name) const {
    for (std::size_t i = 0; i < script_.size(); ++i) {
      if (script_[i].kind == Step::Map && script_[i].window == name) return static_cast<std::uint32_t>(i + 1);
    }
    return 0;
  }
  static std::string uuid_of(const std::string& name) { return "{" + name + "-0000-4000-8000-000000000000}"; }

  void play(Binding* b) {
    while (b->manager != nullptr && b->next < script_.size()) {
      const Step& step = script_[b->next];
      const std::uint32_t version = wl_resource_get_version(b->manager);
      if (step.kind == Step::Map) {
        const std::uint32_t id = id_of(step.window);
        if (version >= ORG_KDE_PLASMA_WINDOW_MANAGEMENT_WINDOW_WITH_UUID_SINCE_VERSION) {
          if (both_announcements_) org_kde_plasma_window_management_send_window(b->manager, id);
          org_kde_plasma_window_management_send_window_with_uuid(b->manager, id,
                                                                 uuid_of(step.window).c_str());
        } else {
          org_kde_plasma_window_management_send_window(b->manager, id);
        }
        ++b->next;
        continue;
      }
      auto it = b->windows.find(step.window);
      if (it == b->windows.end()) return;  // until the client asks for it
      wl_resource* w = it->second;
      switch (step.kind) {
        case Step::AppId:
          org_kde_plasma_window_send_app_id_changed(w, step.app_id.c_str());
          break;
        case Step::State:
          org_kde_plasma_window_send_state_changed(w, step.flags);
          break;
        case Step::Ready:
          if (version >= ORG_KDE_PLASMA_WINDOW_INITIAL_STATE_SINCE_VERSION)
            org_kde_plasma_window_send_initial_state(w);
          break;
        case Step::Unmap:
          org_kde_plasma_window_send_unmapped(w);
          break;
        case Step::Map:
          break;
      }
      ++b->next;
    }
  }

  void create_window(wl_client* client, Binding* b, std::uint32_t id, const std::string& name) {
    wl_resource* w =
        wl_resource_create(client, &org_kde_plasma_window_interface, wl_resource_get_version(b->manager), id);
    auto* ref = new WindowRef{b, name};
    wl_resource_set_implementation(w, &kWindowImpl, ref, forget_window);
    ++asked_;
    if (id_of(name) == 0) {
      // A window KWin no longer knows comes back unmapped at once.
      org_kde_plasma_window_send_unmapped(w);
      return;
    }
    b->windows[name] = w;
    play(b);
  }

  static void bind(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* self = static_cast<StandIn*>(data);
    auto& b = self->bindings_.emplace_back(std::make_unique<Binding>());
    b->stand_in = self;
    b->manager = wl_resource_create(client, &org_kde_plasma_window_management_interface,
                                    static_cast<int>(version), id);
    wl_resource_set_implementation(b->manager, &kManagerImpl, b.get(), forget_manager);
    org_kde_plasma_window_management_send_show_desktop_changed(b->manager, 0);
    self->play(b.get());
  }
  static void bind_wlr(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* self = static_cast<StandIn*>(data);
    wl_resource* manager = wl_resource_create(client, &zwlr_foreign_toplevel_manager_v1_interface,
                                              static_cast<int>(version), id);
    wl_resource_set_implementation(manager, &kWlrManagerImpl, nullptr, nullptr);
    wl_resource* toplevel =
        wl_resource_create(client, &zwlr_foreign_toplevel_handle_v1_interface, static_cast<int>(version), 0);
    wl_resource_set_implementation(toplevel, &kWlrToplevelImpl, nullptr, nullptr);
    zwlr_foreign_toplevel_manager_v1_send_toplevel(manager, toplevel);
    zwlr_foreign_toplevel_handle_v1_send_app_id(toplevel, self->wlr_app_id_.c_str());
    wl_array states;
    wl_array_init(&states);
    *static_cast<std::uint32_t*>(wl_array_add(&states, sizeof(std::uint32_t))) =
        ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
    zwlr_foreign_toplevel_handle_v1_send_state(toplevel, &states);
    wl_array_release(&states);
    zwlr_foreign_toplevel_handle_v1_send_done(toplevel);
  }
  static void stop_wlr(wl_client*, wl_resource* r) { zwlr_foreign_toplevel_manager_v1_send_finished(r); }
  static void forget_manager(wl_resource* r) {
    static_cast<Binding*>(wl_resource_get_user_data(r))->manager = nullptr;
  }
  static void forget_window(wl_resource* r) {
    auto* ref = static_cast<WindowRef*>(wl_resource_get_user_data(r));
    auto it = ref->binding->windows.find(ref->name);
    if (it != ref->binding->windows.end() && it->second == r) ref->binding->windows.erase(it);
    delete ref;
  }
  static void show_desktop(wl_client*, wl_resource*, std::uint32_t) {}
  static void get_window(wl_client* client, wl_resource* r, std::uint32_t id, std::uint32_t internal_id) {
    auto* b = static_cast<Binding*>(wl_resource_get_user_data(r));
    const auto& script = b->stand_in->script_;
    const bool known = internal_id >= 1 && internal_id <= script.size();
    b->stand_in->create_window(client, b, id, known ? script[internal_id - 1].window : std::string());
  }
  static void get_window_by_uuid(wl_client* client, wl_resource* r, std::uint32_t id, const char* uuid) {
    auto* b = static_cast<Binding*>(wl_resource_get_user_data(r));
    std::string name;
    for (const Step& step : b->stand_in->script_) {
      if (step.kind == Step::Map && uuid_of(step.window) == uuid) name = step.window;
    }
    b->stand_in->create_window(client, b, id, name);
  }
  static void destroy_window(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

  static constexpr struct org_kde_plasma_window_management_interface kManagerImpl {
    .show_desktop = show_desktop, .get_window = get_window, .get_window_by_uuid = get_window_by_uuid
  };
  static const struct org_kde_plasma_window_interface kWindowImpl;
  static constexpr struct zwlr_foreign_toplevel_manager_v1_interface kWlrManagerImpl { .stop = stop_wlr };
  static const struct zwlr_foreign_toplevel_handle_v1_interface kWlrToplevelImpl;

  std::vector<Step> script_;
  std::uint32_t version_;
  bool both_announcements_;
  std::string wlr_app_id_;
  wl_display* display_ = nullptr;
  std::string socket_;
  std::thread thread_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::atomic<int> asked_{0};
};

// Only destroy is ever asked of a window here.
const struct org_kde_plasma_window_interface StandIn::kWindowImpl = [] {
  struct org_kde_plasma_window_interface impl {};
  impl.destroy = destroy_window;
  return impl;
}();

const struct zwlr_foreign_toplevel_handle_v1_interface StandIn::kWlrToplevelImpl = [] {
  struct zwlr_foreign_toplevel_handle_v1_interface impl {};
  impl.destroy = destroy_window;
  return impl;
}();

// A private runtime folder for the stand-in's socket and a data folder with
// one desktop entry, made before GIO first reads the data folders.
class SessionFixture : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kelvane-plasma-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "share/applications");
    std::ofstream(root_ / "share/applications/org.example.Editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Example Editor\nExec=true\n";
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "share").c_str(), 1);
    unsetenv("DISPLAY");
  }
  void TearDown() override { fs::remove_all(root_); }

 private:
  fs::path root_;
};

const auto* const g_fixture = ::testing::AddGlobalTestEnvironment(new SessionFixture);

std::optional<std::string> active_app_on(const StandIn& stand_in) {
  setenv("WAYLAND_DISPLAY", stand_in.socket().c_str(), 1);
  return kelvane::input::active_app();
}

}  // namespace

TEST(PlasmaForeground, NamesTheActiveWindowOfARecordedSequence) {
  const std::string long_id(70, 'x');
  struct Case {
    const char* what;
    std::vector<Step> script;
    std::optional<std::string> expected;
    std::uint32_t version = 16;
  };
  const std::vector<Case> cases = {
      {"no windows", {}, std::nullopt},
      {"one active window, an unknown app id", window("a", "org.example.Unknown", kActive),
       "org.example.Unknown"},
      {"an app id with a desktop entry", window("a", "org.example.Editor", kActive | kMaximized),
       "Example Editor"},
      {"the tracker's own window", window("a", "com.kelvane.tracker", kActive), "Kelvane Tracker"},
      {"no window active",
       at_bind({window("a", "org.example.Editor", 0), window("b", "org.example.Other", kMinimized)}),
       std::nullopt},
      {"the app id arrives after the window",
       {map("a"), app_id("a", ""), state("a", kActive), ready("a"), app_id("a", "org.example.Editor")},
       "Example Editor"},
      {"an active window without an app id", {map("a"), state("a", kActive), ready("a")}, std::nullopt},
      {"activation moves to a second window",
       join({at_bind({window("a", "org.example.Editor", kActive), window("b", "org.example.Other", 0)}),
             {state("a", 0), state("b", kActive)}}),
       "org.example.Other"},
      {"activation moves back",
       join({window("a", "org.example.Editor", kActive),
             window("b", "org.example.Other", 0),
             {state("a", 0), state("b", kActive), state("b", 0), state("a", kActive)}}),
       "Example Editor"},
      {"the active window minimized",
       join({window("a", "org.example.Editor", kActive), {state("a", kMinimized)}}), std::nullopt},
      {"the active window unmapped", join({window("a", "org.example.Editor", kActive), {unmap("a")}}),
       std::nullopt},
      {"the active window unmapped, another activated",
       join({window("a", "org.example.Editor", 0),
             window("b", "org.example.Other", kActive),
             {unmap("b"), state("a", kActive)}}),
       "Example Editor"},
      {"a window announced after the others' events, then activated",
       join({window("a", "org.example.Editor", kActive),
             window("b", "org.example.Other", 0),
             window("c", "com.kelvane.tracker", 0),
             {state("a", 0), state("c", kActive)}}),
       "Kelvane Tracker"},
      {"an app id cut by the text rules", window("a", long_id, kActive), long_id.substr(0, 60)},
      // Versions before window_with_uuid name windows by number; before 4
      // there is neither initial_state nor a destroy request.
      {"version 12: windows by number",
       at_bind({window("a", "org.example.Editor", 0), window("b", "org.example.Other", kActive)}),
       "org.example.Other", 12},
      {"version 3", join({window("a", "org.example.Editor", kActive), {app_id("a", "org.example.Renamed")}}),
       "org.example.Renamed", 3},
  };
  for (const Case& c : cases) {
    StandIn stand_in(c.script, c.version);
    ASSERT_FALSE(stand_in.socket().empty());
    EXPECT_EQ(active_app_on(stand_in), c.expected) << c.what;
  }
}

TEST(PlasmaForeground, AsksForEachWindowOnceWhenBothAnnouncementsCome) {
  StandIn stand_in(join({window("a", "org.example.Editor", 0), window("b", "org.example.Other", kActive)}),
                   16, true);
  EXPECT_EQ(active_app_on(stand_in), "org.example.Other");
  EXPECT_EQ(stand_in.asked(), 2);
}

TEST(PlasmaForeground, NoWindowManagementMeansNoName) {
  // A Wayland session offering no window list at all (GNOME): nothing is guessed.
  StandIn stand_in(window("a", "org.example.Editor", kActive), 0);
  EXPECT_EQ(active_app_on(stand_in), std::nullopt);
}

TEST(PlasmaForeground, TheWlrListComesFirstWhereBothAreOffered) {
  StandIn stand_in(window("a", "org.example.Editor", kActive), "org.example.FromWlr");
  EXPECT_EQ(active_app_on(stand_in), "org.example.FromWlr");
  EXPECT_EQ(stand_in.asked(), 0);
}
