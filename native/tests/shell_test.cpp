#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lib/assets.hpp"
#include "app/bridge_rules.hpp"
#include "app/page_script.hpp"

using namespace kelvane;
using namespace kelvane::shell;

namespace {

// A synthetic asset table: real Brotli streams of known texts.
struct TestTable {
  std::vector<std::string> packed;
  std::vector<assets::Asset> table;

  explicit TestTable(const std::vector<std::pair<std::string_view, std::string_view>>& files) {
    packed.reserve(files.size());
    for (const auto& [path, text] : files) {
      std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
      size_t size = out.size();
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                        reinterpret_cast<const uint8_t*>(text.data()), &size,
                                        reinterpret_cast<uint8_t*>(out.data())));
      out.resize(size);
      packed.push_back(std::move(out));
      table.push_back({path, assets::content_type_for(path),
                       reinterpret_cast<const unsigned char*>(packed.back().data()), packed.back().size(),
                       text.size()});
    }
  }
};

}  // namespace

TEST(ShellAssets, RootStartPathAndUnknownPathsServeIndex) {
  TestTable t({{"/main.js", "console.log(1)"},
               {"/index.html", "<!doctype html>"},
               {"/styles.css", "a{}"},
               {"/fonts/inter-latin-400-normal.woff2", "font"}});
  struct Case {
    const char* uri;
    const char* served;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"kelvane://localhost/", "/index.html", "<!doctype html>"},
      {"kelvane://localhost", "/index.html", "<!doctype html>"},
      {"kelvane://localhost/index.html", "/index.html", "<!doctype html>"},
      {"kelvane://localhost/styles.css?v=2#top", "/styles.css", "a{}"},
      {"kelvane://localhost/main.js", "/main.js", "console.log(1)"},
      {"kelvane://localhost/fonts/inter-latin-400-normal.woff2", "/fonts/inter-latin-400-normal.woff2",
       "font"},
      {"kelvane://localhost/%6Dain.js", "/main.js", "console.log(1)"},
      {"kelvane://localhost/settings/profile", "/index.html", "<!doctype html>"},
      {"kelvane://localhost/MAIN.JS", "/index.html", "<!doctype html>"},
      {"kelvane://localhost/../main.js", "/main.js", "console.log(1)"},
      {"kelvane://localhost/a%2Fb", "/index.html", "<!doctype html>"},
      {"kelvane://localhost/%00", "/index.html", "<!doctype html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto path = asset_request_path(c.uri);
    const assets::Asset* asset = assets::resolve(t.table, path.value_or("/"));
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, c.served);
    EXPECT_EQ(assets::decompress(*asset), std::optional<std::string>(c.body));
  }
}

TEST(ShellAssets, TableWithoutIndexAndDamagedStreams) {
  TestTable no_index({{"/main.js", "x"}, {"/styles.css", "y"}});
  EXPECT_EQ(assets::resolve(no_index.table, "/"), nullptr);
  EXPECT_EQ(assets::resolve(no_index.table, "/nope"), nullptr);
  EXPECT_NE(assets::resolve(no_index.table, "/main.js"), nullptr);

  TestTable t({{"/index.html", "<p>hello</p>"}, {"/main.js", "x"}});
  assets::Asset damaged = t.table[0];
  damaged.size = damaged.size / 2;  // truncated stream
  EXPECT_EQ(assets::decompress(damaged), std::nullopt);
  assets::Asset wrong_length = t.table[0];
  wrong_length.original_size += 1;  // the table promises more than the stream holds
  EXPECT_EQ(assets::decompress(wrong_length), std::nullopt);
}

TEST(ShellAssets, ContentTypes) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/styles.css", "text/css; charset=utf-8"},
      {"/main.js", "text/javascript; charset=utf-8"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/icon.svg", "image/svg+xml"},
      {"/chime.wav", "audio/wav"},
      {"/README", "application/octet-stream"},
      {"/html", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(assets::content_type_for(path), type) << path;
}

TEST(ShellCalls, OnlyWellFormedCallsWithThisLaunchsKeyPass) {
  const std::string key = make_call_key();
  const std::string other = make_call_key();
  struct Case {
    std::string message;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {R"({"key":")" + key + R"(","call":{"kind":"command","name":"poll_input","args":{}}})", nullptr},
      {R"({"key":")" + key + R"(","call":{"kind":"op","name":"window.minimize"}})", nullptr},
      {R"({"key":")" + other + R"(","call":{"kind":"command","name":"poll_input","args":{}}})",
       "call rejected: invalid call key"},
      {R"({"key":")" + key.substr(0, 63) + R"(","call":{"kind":"command","name":"poll_input"}})",
       "call rejected: invalid call key"},
      {R"({"key":"","call":{"kind":"command","name":"poll_input"}})", "call rejected: invalid call key"},
      {R"({"call":{"kind":"command","name":"poll_input"}})", "call rejected: invalid call key"},
      {R"({"key":5,"call":{"kind":"command","name":"poll_input"}})", "call rejected: invalid call key"},
      // The key inside the call is not the key.
      {R"({"call":{"key":")" + key + R"(","kind":"command","name":"poll_input"}})",
       "call rejected: invalid call key"},
      {R"({"key":")" + key + R"(","call":{"kind":"eval","name":"x"}})", "malformed call"},
      {R"({"key":")" + key + R"(","call":{"name":"x"}})", "malformed call"},
      {R"({"key":")" + key + R"(","call":{"kind":"command"}})", "malformed call"},
      {R"({"key":")" + key + R"(","call":{"kind":"command","name":7}})", "malformed call"},
      {R"({"key":")" + key + R"(","call":"poll_input"})", "malformed call"},
      {R"({"key":")" + key + R"(","kind":"command","name":"poll_input"})", "malformed call"},
      {R"({"key":")" + key + R"(","call":{"kind":"command","name":"db_save_block","args":{"block":)" +
           std::string(200000, '[') + std::string(200000, ']') + "}}}",
       "malformed call: JSON nested deeper than 64 levels"},
      {R"({"key":")" + key + R"(","call":{"kind":"command","name":"db_save_block","args":{"block":)" +
           std::string(60, '[') + std::string(60, ']') + "}}}",
       nullptr},
      {"not json", "malformed call"},
      {R"(["poll_input"])", "malformed call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result<Call> call = parse_call(c.message, key);
    if (c.error == nullptr) {
      EXPECT_TRUE(call.ok()) << call.error();
    } else {
      ASSERT_FALSE(call.ok());
      EXPECT_EQ(call.error(), c.error);
    }
  }
}

TEST(ShellCalls, CallCarriesNameKindAndArguments) {
  const std::string key = make_call_key();
  auto call = parse_call(
      R"({"key":")" + key +
          R"(","call":{"kind":"command","name":"shot_read","args":{"blockId":"b","kind":"thumb"}}})",
      key);
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->kind, Call::Kind::Command);
  EXPECT_EQ(call->name, "shot_read");
  EXPECT_EQ(call->args, (Json{{"blockId", "b"}, {"kind", "thumb"}}));

  auto no_args = parse_call(R"({"key":")" + key + R"(","call":{"kind":"op","name":"app.getVersion"}})", key);
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(no_args->kind, Call::Kind::Operation);
  EXPECT_EQ(no_args->args, Json::object());
}

TEST(ShellCalls, KeysAreFreshHexAndComparedExactly) {
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    const std::string key = make_call_key();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_TRUE(keys_equal("abc", "abc"));
  EXPECT_FALSE(keys_equal("abc", "abd"));
  EXPECT_FALSE(keys_equal("abc", "abcd"));
  EXPECT_FALSE(keys_equal("", "a"));
}

TEST(ShellOperations, OnlyTheWindowsPermissionsAreKnownExactly) {
  for (const char* name : {"window.minimize", "window.show", "window.setFocus", "window.setPosition",
                           "window.outerSize", "window.close", "window.destroy", "window.currentMonitor",
                           "window.startDragging", "event.subscribe", "app.getVersion", "opener.openUrl"}) {
    EXPECT_TRUE(find_operation(name).has_value()) << name;
  }
  for (const char* name :
       {"window.hide", "window.setSize", "window.Minimize", "updater.install", "", "poll_input"}) {
    EXPECT_FALSE(find_operation(name).has_value()) << name;
  }
  EXPECT_EQ(not_allowed_message("window.hide"), "command window.hide not allowed");
}

TEST(ShellOperations, SetPositionTakesIntegerPhysicalPixels) {
  auto ok = decode_position(Json{{"x", -1920}, {"y", 40}, {"extra", true}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->x, -1920);
  EXPECT_EQ(ok->y, 40);
  EXPECT_EQ(
      decode_position(Json{{"y", 1}}).error(),
      "invalid args `x` for command `window.setPosition`: command window.setPosition missing required key x");
  EXPECT_EQ(decode_position(Json{{"x", 1}, {"y", "2"}}).error(),
            "invalid args `y` for command `window.setPosition`: invalid type: string \"2\", expected i64");
  EXPECT_FALSE(decode_position(Json{{"x", 1.5}, {"y", 2}}).ok());
  EXPECT_FALSE(decode_position(Json::array()).ok());
}

TEST(ShellOpener, OnlyHttpHttpsMailtoAndTelOpen) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://kelvane.com/app", true},
      {"http://127.0.0.1:54321/login?next=%2F", true},
      {"HTTPS://KELVANE.COM", true},
      {"mailto:help@kelvane.com?subject=Hi", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"kelvane://localhost/", false},
      {"ftp://example.com", false},
      {"smb://server/share", false},
      {"https:example.com", false},
      {"http://", false},
      {"//example.com", false},
      {"example.com", false},
      {"-https://example.com", false},
      {" https://example.com", false},
      {"https://exa mple.com", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(url_allowed_to_open(url), allowed) << url;
  EXPECT_FALSE(url_allowed_to_open(std::string("https://a.com\0file:///x", 23)));
}

TEST(ShellNavigation, OnlyTheOwnOriginIsShownAndMembersLinksOpenOutside) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    V by_script, by_member;
  };
  const Case cases[] = {
      {"kelvane://localhost/", V::Allow, V::Allow},
      {"kelvane://localhost/index.html?x=1#top", V::Allow, V::Allow},
      {"KELVANE://LOCALHOST/", V::Allow, V::Allow},
      {"kelvane://localhost:8080/", V::Refuse, V::Refuse},
      {"kelvane://user@localhost/", V::Refuse, V::Refuse},
      {"kelvane://evil/", V::Refuse, V::Refuse},
      {"kelvane:///", V::Refuse, V::Refuse},
      {"http://127.0.0.1:54321/", V::Refuse, V::OpenOutside},
      {"https://kelvane.example/help", V::Refuse, V::OpenOutside},
      {"mailto:help@kelvane.example", V::Refuse, V::OpenOutside},
      {"file:///home/member/report.pdf", V::Refuse, V::Refuse},
      {"FILE:///etc/passwd", V::Refuse, V::Refuse},
      {"about:blank", V::Refuse, V::Refuse},
      {"data:text/html,<p>x</p>", V::Refuse, V::Refuse},
      {"javascript:alert(1)", V::Refuse, V::Refuse},
      {"blob:kelvane://localhost/6f1c", V::Refuse, V::Refuse},
      {"not a uri", V::Refuse, V::Refuse},
      {"", V::Refuse, V::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, false), c.by_script) << c.uri;
    EXPECT_EQ(judge_navigation(c.uri, true), c.by_member) << c.uri;
  }
}

TEST(ShellReplies, ReplyTextIsJsonEvenForInvalidUtf8) {
  EXPECT_EQ(reply_text(Json(nullptr)), "null");
  EXPECT_EQ(reply_text(Json{{"mouse", 1}}), R"({"mouse":1})");
  const std::string text =
      reply_text(Json(std::string("a\xff"
                                  "b")));
  EXPECT_TRUE(Json::accept(text)) << text;
}

TEST(ShellOptions, AutomationIsTheOnlyOptionAndOthersAreIgnored) {
  const char* none[] = {"kelvane-tracker"};
  EXPECT_FALSE(parse_options(1, none).automation);
  const char* automation[] = {"kelvane-tracker", "--automation"};
  EXPECT_TRUE(parse_options(2, automation).automation);
  const char* other[] = {"kelvane-tracker", "--automation=no", "https://x", "-automation"};
  EXPECT_FALSE(parse_options(4, other).automation);
}

TEST(ShellPageScript, KeyAndOptionsAreTheBuiltInScriptsArguments) {
  const std::string key = make_call_key();
  const std::string script = page_script(key, {.automation = true});
  EXPECT_EQ(script.rfind("(function installKelvaneBridge(KEY, options) {", 0) == 0 ||
                script.find("\n(function installKelvaneBridge(KEY, options) {") != std::string::npos,
            true);
  EXPECT_TRUE(script.ends_with("})(\"" + key + "\", {\"automation\": true});\n"))
      << script.substr(script.size() - 120);
  EXPECT_EQ(script.find(key), script.rfind(key));
  EXPECT_NE(page_script(key).find("{\"automation\": false}"), std::string::npos);
  EXPECT_EQ(event_script("moved", R"({"x":1,"y":2})"),
            R"(window.__KELVANE_EMIT__ && window.__KELVANE_EMIT__("moved", {"x":1,"y":2});)");
}

TEST(ShellCrashes, ReloadsBackOffThenGiveUpAndOldCrashesAreForgotten) {
  CrashBackoff backoff;
  EXPECT_EQ(backoff.next_reload_delay_ms(0), 1000);
  EXPECT_EQ(backoff.next_reload_delay_ms(1500), 2000);
  // Long after: the first crash no longer counts.
  EXPECT_EQ(backoff.next_reload_delay_ms(CrashBackoff::kWindowMs), 2000);
  EXPECT_EQ(backoff.next_reload_delay_ms(CrashBackoff::kWindowMs + 1000), 4000);
  EXPECT_EQ(backoff.next_reload_delay_ms(CrashBackoff::kWindowMs + 1200), std::nullopt);
  // Once given up, the page stays down.
  EXPECT_EQ(backoff.next_reload_delay_ms(100 * CrashBackoff::kWindowMs), std::nullopt);
}

TEST(ShellDesktop, WaylandOrNoDisplayIsToldAndX11IsNot) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    const char* display;
    DesktopSession expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, ":0", DesktopSession::X11},
      {nullptr, "x11", ":0", DesktopSession::X11},
      {"wayland-0", nullptr, ":0", DesktopSession::Wayland},
      {nullptr, "wayland", ":0", DesktopSession::Wayland},
      {"", nullptr, ":0", DesktopSession::X11},
      {nullptr, nullptr, nullptr, DesktopSession::NoDisplay},
      {nullptr, nullptr, "", DesktopSession::NoDisplay},
  };
  auto put = [](const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  };
  const std::string saved_display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  for (const Case& c : cases) {
    put("WAYLAND_DISPLAY", c.wayland_display);
    put("XDG_SESSION_TYPE", c.session_type);
    put("DISPLAY", c.display);
    EXPECT_EQ(desktop_session(), c.expected) << (c.wayland_display ? c.wayland_display : "-");
  }
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  put("DISPLAY", saved_display.empty() ? nullptr : saved_display.c_str());
  EXPECT_EQ(desktop_notice(DesktopSession::X11), std::nullopt);
  EXPECT_EQ(desktop_notice(DesktopSession::Wayland), std::nullopt);
  EXPECT_NE(desktop_notice(DesktopSession::NoDisplay)->find("No X11 display"), std::string::npos);
}

// On GNOME Shell the notice says why applications are missing and what the
// member can do; it offers the enable button's words only where pressing it
// can help, and says nothing where the extension runs or there is no Shell.
TEST(ShellDesktop, GnomeAppsNoticeSaysHowToGetApplications) {
  using input::GnomeExtension;
  EXPECT_EQ(gnome_apps_notice(GnomeExtension::NoShell), std::nullopt);
  EXPECT_EQ(gnome_apps_notice(GnomeExtension::On), std::nullopt);
  const std::string press = std::string("press “") + kEnableExtensionLabel + "”";
  struct Case {
    GnomeExtension extension;
    std::vector<std::string> says;
    std::vector<std::string> never_says;
  };
  const std::vector<Case> cases = {
      {GnomeExtension::Off, {"cannot record", "turned on", press, "Extensions app"}, {"not installed"}},
      {GnomeExtension::Missing, {"cannot record", "not installed", "Install Kelvane Tracker again"}, {press}},
      {GnomeExtension::Failed, {"cannot record", "error", "Extensions app"}, {press, "not installed"}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> text = gnome_apps_notice(c.extension);
    ASSERT_TRUE(text.has_value());
    for (const std::string& part : c.says) EXPECT_NE(text->find(part), std::string::npos) << part << " in: " << *text;
    for (const std::string& part : c.never_says)
      EXPECT_EQ(text->find(part), std::string::npos) << part << " in: " << *text;
  }
}

// The Wayland notice names what is measured and nothing more; where counts
// are missing it says how an administrator gives them.
TEST(ShellDesktop, WaylandNoticeSaysWhatIsMeasured) {
  using input::ActivitySource;
  struct Case {
    ActivitySource activity;
    bool screen_capture;
    std::vector<const char*> says;
    std::vector<const char*> never_says;
  };
  const std::vector<Case> cases = {
      {ActivitySource::InputDevices, true, {"input devices"}, {"cannot", "“input” group", "Screenshots"}},
      {ActivitySource::IdleWayland, true, {"only whether", "not counted", "“input” group"}, {"Screenshots"}},
      {ActivitySource::IdleGnome,
       false,
       {"only whether", "“input” group", "Screenshots cannot be taken"},
       {}},
      {ActivitySource::None,
       false,
       {"cannot count", "“input” group", "Screenshots cannot be taken"},
       {"only whether"}},
      {ActivitySource::X11, true, {"cannot count", "“input” group"}, {"Screenshots"}},
  };
  for (const Case& c : cases) {
    const std::string text = wayland_notice(c.activity, c.screen_capture);
    for (const char* part : c.says) EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    for (const char* part : c.never_says)
      EXPECT_EQ(text.find(part), std::string::npos) << part << " in: " << text;
  }
}
