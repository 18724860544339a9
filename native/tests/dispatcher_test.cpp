#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

using namespace kelvane;

namespace {

struct Calls {
  std::vector<std::string> log;
};

// A small table with the argument shapes the real commands use.
CommandTable make_table(Calls& calls) {
  CommandTable t;
  t.add<>("no_args", RunMode::Inline, {}, [&calls](const AppHandle&) -> Reply {
    calls.log.push_back("no_args");
    return Json(nullptr);
  });
  t.add<std::vector<std::string>>("mark", RunMode::Inline, {"localIds"},
                                  [&calls](const AppHandle&, std::vector<std::string> ids) -> Reply {
                                    calls.log.push_back("mark:" + std::to_string(ids.size()));
                                    return Json(nullptr);
                                  });
  t.add<std::string, std::string>("read", RunMode::Inline, {"blockId", "kind"},
                                  [&calls](const AppHandle&, std::string id, std::string kind) -> Reply {
                                    calls.log.push_back("read:" + id + ":" + kind);
                                    return Json("data");
                                  });
  t.add<>("failing", RunMode::Inline, {}, [](const AppHandle&) -> Reply { return make_error("disk full"); });
  return t;
}

Reply call(const CommandTable& t, std::string_view name, const Json& args) {
  static AppHandle app;
  std::promise<Reply> p;
  dispatch(t, name, args, app, [&p](Reply r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

}  // namespace

TEST(Dispatcher, RejectsBadCallsWithTheBridgeTextsAndRunsNothing) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Poll_Input", Json::object(), "command Poll_Input not found"},
      {"unknown", Json::object(), "command unknown not found"},
      {"mark", Json{{"localIds", "abc"}},
       "invalid args `localIds` for command `mark`: invalid type: string \"abc\", expected a sequence"},
      {"mark", Json{{"localIds", Json::array({"a", 5})}},
       "invalid args `localIds` for command `mark`: invalid type: integer `5`, expected a string"},
      {"mark", Json::object(),
       "invalid args `localIds` for command `mark`: command mark missing required key localIds"},
      {"read", Json{{"kind", 1}},
       "invalid args `blockId` for command `read`: command read missing required key blockId"},
      {"read", Json{{"blockId", "b"}, {"kind", nullptr}},
       "invalid args `kind` for command `read`: invalid type: null, expected a string"},
      {"read", Json{{"blockId", Json::object()}, {"kind", "image"}},
       "invalid args `blockId` for command `read`: invalid type: map, expected a string"},
      {"read", Json::array({"b", "image"}),
       "invalid args `blockId` for command `read`: command read missing required key blockId"},
      {"read", Json("text"),
       "invalid args `blockId` for command `read`: command read missing required key blockId"},
  };
  for (const Case& c : cases) {
    Calls calls;
    CommandTable t = make_table(calls);
    Reply r = call(t, c.name, c.args);
    ASSERT_FALSE(r.ok()) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(calls.log.empty()) << "ran for " << c.args.dump();
  }
}

TEST(Dispatcher, RunsWithDecodedArgumentsIgnoringExtraKeys) {
  Calls calls;
  CommandTable t = make_table(calls);
  Reply r = call(t, "read", Json{{"blockId", "b1"}, {"kind", "thumb"}, {"extra", 42}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Json("data"));
  EXPECT_EQ(call(t, "no_args", Json{{"anything", true}}).value(), Json(nullptr));
  EXPECT_EQ(call(t, "mark", Json{{"localIds", Json::array({"a", "b"})}}).value(), Json(nullptr));
  EXPECT_EQ(calls.log, (std::vector<std::string>{"read:b1:thumb", "no_args", "mark:2"}));
}

TEST(Dispatcher, PassesCommandErrorsThroughUnchanged) {
  Calls calls;
  CommandTable t = make_table(calls);
  Reply r = call(t, "failing", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "disk full");
}

TEST(Dispatcher, BackgroundCommandsRunOffTheCallingThreadAndDecodeFirst) {
  CommandTable t;
  std::atomic<bool> ran{false};
  t.add<std::string>("bg", RunMode::Background, {"x"}, [&ran](const AppHandle&, std::string x) -> Reply {
    ran = true;
    return Json(x + "!");
  });
  const auto caller = std::this_thread::get_id();
  AppHandle app;
  std::promise<std::pair<Reply, std::thread::id>> p;
  dispatch(t, "bg", Json{{"x", "go"}}, app, [&p](Reply r) {
    p.set_value({std::move(r), std::this_thread::get_id()});
  });
  auto [reply, thread] = p.get_future().get();
  EXPECT_EQ(reply.value(), Json("go!"));
  EXPECT_NE(thread, caller);

  ran = false;
  Reply bad = call(t, "bg", Json{{"x", 1}});
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(ran.load());
}

// The page reads replies as JSON text: objects keep the field order the
// commands declare, not an alphabetical one.
TEST(CommandReplies, ObjectsKeepTheirDeclaredFieldOrder) {
  kelvane::testing::TempDir data;
  auto run = [&](std::string_view name, const Json& args) {
    Reply r = kelvane::testing::call_command(name, args, data.path());
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
    return r.ok() ? r->dump() : std::string();
  };
  auto keys = [](const std::string& text) {
    std::vector<std::string> out;
    const Json value = Json::parse(text);
    const Json& object = value.is_array() ? value.at(0) : value;
    for (const auto& [key, _] : object.items()) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(run("poll_input", Json::object())), (std::vector<std::string>{"mouse", "key", "any"}));
  EXPECT_EQ(keys(run("device_info", Json::object())), (std::vector<std::string>{"name", "os", "arch"}));
  // Sent with its keys in another order, a block comes back in field order.
  const Json block = Json::parse(
      R"({"project_id":null,"gaps":"","seq":1,"session_id":"s","synced":false,"tracked_secs":600,)"
      R"("minutes":"[]","keyboard_pct":0,"mouse_pct":0,"activity_pct":0,"is_manual":false,)"
      R"("active_app":null,"focus":"","started_at":"2025-03-01T08:02:00.000Z","user_id":null,)"
      R"("workspace_id":"w","id":"i","local_id":"l"})");
  run("db_save_block", Json{{"block", block}});
  EXPECT_EQ(keys(run("db_load_unsynced", Json::object())),
            (std::vector<std::string>{"local_id", "id", "workspace_id", "user_id", "started_at", "focus",
                                      "active_app", "is_manual", "activity_pct", "mouse_pct", "keyboard_pct",
                                      "minutes", "tracked_secs", "synced", "session_id", "seq", "gaps",
                                      "project_id"}));
}
