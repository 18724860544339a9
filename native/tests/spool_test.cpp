#include "spool/spool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "spool/spool_json.hpp"
#include "test_support.hpp"

using namespace kelvane;
using namespace kelvane::spool;
namespace fs = std::filesystem;

namespace {

using kelvane::testing::mode_of;
using kelvane::testing::read_text;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;

Block block(std::string local_id, bool synced = false) {
  Block b;
  b.local_id = local_id;
  b.id = "id-" + local_id;
  b.workspace_id = "w1";
  b.started_at = "2025-03-01T08:02:00.000Z";
  b.focus = "";
  b.minutes = R"([{"m":0,"k":0,"q":[0,0,0,0]}])";
  b.tracked_secs = 600;
  b.synced = synced;
  return b;
}

// The compact text of a block made by block() above.
std::string block_text(const std::string& local_id, bool synced = false) {
  return R"({"local_id":")" + local_id + R"(","id":"id-)" + local_id +
         R"(","workspace_id":"w1","user_id":null,"started_at":"2025-03-01T08:02:00.000Z","focus":"",)"
         R"("active_app":null,"is_manual":false,"activity_pct":0,"mouse_pct":0,"keyboard_pct":0,)"
         R"("minutes":"[{\"m\":0,\"k\":0,\"q\":[0,0,0,0]}]","tracked_secs":600,"synced":)" +
         (synced ? "true" : "false") + R"(,"session_id":null,"seq":0,"gaps":"","project_id":null})";
}

std::vector<std::string> local_ids(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  for (const Block& b : blocks) out.push_back(b.local_id);
  return out;
}

Reply call(std::string_view name, const Json& args, const fs::path& data_dir) {
  return kelvane::testing::call_command(name, args, data_dir);
}

}  // namespace

TEST(SpoolFile, WritesTheCompactFormByteForByte) {
  Block odd = block("a");
  odd.user_id = "u1";
  odd.focus = "say \"hi\" \\ back/slash\n\ttab \x01 \x1f del\x7f é 😀";
  odd.active_app = "Firefox";
  odd.is_manual = true;
  odd.activity_pct = -5;
  odd.mouse_pct = INT64_MIN;
  odd.keyboard_pct = INT64_MAX;
  odd.minutes = "[]";
  odd.tracked_secs = 0;
  odd.session_id = "s1";
  odd.seq = 3;
  odd.gaps = R"([{"from":1,"to":2}])";
  odd.project_id = "p1";
  std::string out;
  append_block_text(out, odd);
  EXPECT_EQ(out,
            R"({"local_id":"a","id":"id-a","workspace_id":"w1","user_id":"u1",)"
            R"("started_at":"2025-03-01T08:02:00.000Z",)"
            R"("focus":"say \"hi\" \\ back/slash\n\ttab \u0001 \u001f del)"
            "\x7f é 😀"
            R"(","active_app":"Firefox","is_manual":true,"activity_pct":-5,)"
            R"("mouse_pct":-9223372036854775808,"keyboard_pct":9223372036854775807,"minutes":"[]",)"
            R"("tracked_secs":0,"synced":false,"session_id":"s1","seq":3,"gaps":"[{\"from\":1,\"to\":2}]",)"
            R"("project_id":"p1"})");
  // And it reads back to the same values.
  Result<std::vector<Block>> back = parse_spool_text("[" + out + "]");
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], odd);
}

TEST(SpoolFile, SaveAndMarkLeaveTheExpectedFile) {
  struct Step {
    const char* what;
    std::function<Status(const fs::path&)> run;
    std::string file;
  };
  TempDir dir;
  const fs::path& d = dir.path();
  Block a2 = block("A");
  a2.tracked_secs = 42;
  std::string a2_text = block_text("A");
  a2_text.replace(a2_text.find("\"tracked_secs\":600"), 18, "\"tracked_secs\":42");
  const std::vector<Step> steps = {
      {"mark on a missing file creates []", [](const fs::path& p) { return mark_synced(p, {"x"}); }, "[]"},
      {"save A", [](const fs::path& p) { return save_block(p, block("A")); }, "[" + block_text("A") + "]"},
      {"save B", [](const fs::path& p) { return save_block(p, block("B")); },
       "[" + block_text("A") + "," + block_text("B") + "]"},
      {"save A again: old place left, new A last", [&](const fs::path& p) { return save_block(p, a2); },
       "[" + block_text("B") + "," + a2_text + "]"},
      {"mark A keeps it in place, synced",
       [](const fs::path& p) {
         return mark_synced(p, {"A", "nope"});
       },
       "[" + block_text("B") + "," +
           std::string(a2_text).replace(a2_text.find("\"synced\":false"), 14, "\"synced\":true") + "]"},
      {"mark nothing still rewrites the same", [](const fs::path& p) { return mark_synced(p, {}); },
       "[" + block_text("B") + "," +
           std::string(a2_text).replace(a2_text.find("\"synced\":false"), 14, "\"synced\":true") + "]"},
  };
  for (const Step& step : steps) {
    Status s = step.run(d);
    ASSERT_TRUE(s.ok()) << step.what << ": " << s.error();
    EXPECT_EQ(read_text(d / "spool.json"), step.file) << step.what;
  }
  EXPECT_EQ(local_ids(*load_unsynced(d)), (std::vector<std::string>{"B"}));
  EXPECT_EQ(*count_unsynced(d), 1);
}

TEST(SpoolFile, AMissingFileIsAnEmptySpoolAndReadsDoNotCreateIt) {
  TempDir dir;
  const fs::path d = dir.path() / "not" / "yet";
  EXPECT_EQ(*count_unsynced(d), 0);
  EXPECT_TRUE(load_unsynced(d)->empty());
  EXPECT_TRUE(fs::is_directory(d));  // the folder is made on the first command
  EXPECT_FALSE(fs::exists(d / "spool.json"));
}

TEST(SpoolFile, KeepsTheNewest300SyncedAndEveryUnsynced) {
  TempDir dir;
  const fs::path& d = dir.path();
  // Unsynced records in front of and between 300 synced ones.
  std::vector<Block> blocks = {block("u0"), block("u1")};
  for (int k = 0; k < 300; ++k) {
    blocks.push_back(block("s" + std::to_string(k), true));
    if (k == 150) blocks.push_back(block("u2"));
  }
  blocks.push_back(block("u3"));
  ASSERT_TRUE(write_spool(d, blocks).ok());
  ASSERT_EQ(read_spool(d)->size(), 304u);

  // One more synced record: the first synced one (s0) goes, nothing else.
  ASSERT_TRUE(mark_synced(d, {"u3"}).ok());
  std::vector<Block> after = *read_spool(d);
  ASSERT_EQ(after.size(), 303u);
  EXPECT_EQ(after[0].local_id, "u0");
  EXPECT_EQ(after[1].local_id, "u1");
  EXPECT_EQ(after[2].local_id, "s1");
  EXPECT_EQ(after.back().local_id, "u3");
  EXPECT_TRUE(after.back().synced);

  // Saving a block already synced counts too: s1 goes.
  ASSERT_TRUE(save_block(d, block("new", true)).ok());
  after = *read_spool(d);
  EXPECT_EQ(after[2].local_id, "s2");
  EXPECT_EQ(after.back().local_id, "new");
  EXPECT_EQ(*count_unsynced(d), 3);

  // Unsynced records are never dropped, however many.
  std::vector<Block> many;
  for (int k = 0; k < 1000; ++k) many.push_back(block("m" + std::to_string(k)));
  ASSERT_TRUE(write_spool(d, many).ok());
  ASSERT_TRUE(mark_synced(d, {}).ok());
  EXPECT_EQ(*count_unsynced(d), 1000);
}

TEST(SpoolFile, ReadsLenientlyWhereTheFormatAllows) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> ids;
  };
  const std::string minimal =
      R"({"local_id":"m","id":"i","started_at":"t","focus":"","is_manual":false,"activity_pct":0,)"
      R"("mouse_pct":0,"keyboard_pct":0,"minutes":"[]","tracked_secs":1,"synced":false})";
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"JSON white space only", " \n\t\r ", {}},
      {"Unicode white space only", "\u00a0\u3000\u2028 \u0085", {}},
      {"empty array", "[]", {}},
      {"white space around and inside", " \n[ \n" + minimal + " ,\t" + block_text("x") + " ] \n", {"m", "x"}},
      {"spaced keys and values",
       "[{ \"local_id\" : \"s\" , \"id\":\"i\",\"started_at\":\"t\",\"focus\":\"\",\"is_manual\":false,"
       "\"activity_pct\":0,\"mouse_pct\":0,\"keyboard_pct\":0,\"minutes\":\"[]\",\"tracked_secs\":1,"
       "\"synced\":false\n}]",
       {"s"}},
      {"keys in another order, escaped key, unknown keys of every kind",
       R"([{"synced":false,"extra":{"a":[1,2.5e3,{"b":null}],"c":"\u00e9"},"tracked_secs":1,"minutes":"[]",)"
       R"("keyboard_pct":0,"mouse_pct":0,"activity_pct":0,"is_manual":false,"\u0066ocus":"","started_at":"t",)"
       R"("id":"i","local_id":"k","more":[true,false,null,-0.5]}])",
       {"k"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<Block>> r = parse_spool_text(c.text);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(local_ids(*r), c.ids) << c.what;
  }

  // Absent optional fields: null, seq 0, gaps "".
  Result<std::vector<Block>> r = parse_spool_text("[" + minimal + "]");
  ASSERT_TRUE(r.ok());
  const Block& m = (*r)[0];
  EXPECT_EQ(m.seq, 0);
  EXPECT_EQ(m.gaps, "");
  EXPECT_FALSE(m.workspace_id || m.user_id || m.active_app || m.session_id || m.project_id);

  // Integers at the edges of the signed 64-bit range, and -0.
  std::string edges = minimal;
  edges.replace(edges.find("\"activity_pct\":0"), 16, "\"activity_pct\":-9223372036854775808");
  edges.replace(edges.find("\"mouse_pct\":0"), 13, "\"mouse_pct\":9223372036854775807");
  edges.replace(edges.find("\"keyboard_pct\":0"), 16, "\"keyboard_pct\":-0");
  r = parse_spool_text("[" + edges + "]");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].activity_pct, INT64_MIN);
  EXPECT_EQ((*r)[0].mouse_pct, INT64_MAX);
  EXPECT_EQ((*r)[0].keyboard_pct, 0);
}

// Each broken file makes all four commands fail with the same message, and
// neither a save nor a mark touches the file.
TEST(SpoolFile, RefusesBrokenFilesAndNeverOverwritesThem) {
  const std::string good = block_text("g");
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return "[" + t + "]";
  };
  auto col = [](const std::string& text, std::string_view at) { return std::to_string(text.find(at) + 1); };
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::string text, std::string message) {
    cases.push_back({what, std::move(text), std::move(message)});
  };
  {
    std::string t = with(R"("focus":"",)", "");
    add("missing focus", t, "missing field `focus` at line 1 column " + std::to_string(t.size() - 1));
  }
  {
    std::string t = with(R"("local_id":"g",)", "");
    add("missing local_id", t, "missing field `local_id` at line 1 column " + std::to_string(t.size() - 1));
  }
  {
    std::string t = with("\"tracked_secs\":600", "\"tracked_secs\":12.5");
    add("fraction", t,
        "invalid type: floating point `12.5`, expected i64 at line 1 column " + col(t, "12.5"));
  }
  {
    std::string t = with("\"tracked_secs\":600", "\"tracked_secs\":600.0");
    add("fraction of zero", t,
        "invalid type: floating point `600.0`, expected i64 at line 1 column " + col(t, "600.0"));
  }
  {
    std::string t = with("\"seq\":0", "\"seq\":1e3");
    add("exponent", t, "invalid type: floating point `1e3`, expected i64 at line 1 column " + col(t, "1e3"));
  }
  {
    std::string t = with("\"seq\":0", "\"seq\":9223372036854775808");
    add("one above the range", t,
        "invalid value: integer `9223372036854775808`, expected i64 at line 1 column " +
            col(t, "9223372036854775808"));
  }
  {
    std::string t = with("\"mouse_pct\":0", "\"mouse_pct\":-9223372036854775809");
    add("one below the range", t,
        "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column " +
            col(t, "-9223372036854775809"));
  }
  {
    std::string t = with("\"tracked_secs\":600", "\"tracked_secs\":\"600\"");
    add("number as text", t,
        "invalid type: string \"600\", expected i64 at line 1 column " + col(t, "\"600\""));
  }
  {
    std::string t = with("\"seq\":0", "\"seq\":null");
    add("null integer", t, "invalid type: null, expected i64 at line 1 column " + col(t, "null,\"gaps"));
  }
  {
    std::string t = with("\"focus\":\"\"", "\"focus\":null");
    add("null required string", t,
        "invalid type: null, expected a string at line 1 column " + col(t, "null,\"active"));
  }
  {
    std::string t = with("\"synced\":false", "\"synced\":0");
    add("number as boolean", t,
        "invalid type: integer `0`, expected a boolean at line 1 column " + col(t, "0,\"session"));
  }
  {
    std::string t = with("\"minutes\":", "\"minutes\":[],\"x\":");
    add("minutes as a list", t,
        "invalid type: sequence, expected a string at line 1 column " + col(t, "[],\"x"));
  }
  {
    std::string t = with("\"project_id\":null", "\"project_id\":null,\"seq\":1");
    add("duplicate key", t,
        "duplicate field `seq` at line 1 column " + std::to_string(t.rfind("\"seq\"") + 1));
  }
  add("trailing text", "[]x", "trailing characters at line 1 column 3");
  add("a second array", "[] []", "trailing characters at line 1 column 4");
  add("trailing text on a later line", "[\n" + good + "\n]\n,", "trailing characters at line 4 column 1");
  add("not an array", "{}", "invalid type: map, expected a sequence at line 1 column 1");
  add("array of numbers", "[1]", "invalid type: integer `1`, expected struct Block at line 1 column 2");
  add("cut short", "[" + good.substr(0, 40), "EOF while parsing a string at line 1 column 41");
  add("unclosed array", "[" + good,
      "EOF while parsing a list at line 1 column " + std::to_string(good.size() + 1));
  add("trailing comma", "[" + good + ",]",
      "trailing comma at line 1 column " + std::to_string(good.size() + 3));
  add("not JSON", "hello", "expected value at line 1 column 1");
  add("leading zero", with("\"seq\":0", "\"seq\":01"), "");
  add("lone surrogate", with("\"focus\":\"\"", "\"focus\":\"\\ud800\""), "");
  add("raw control character", with("\"focus\":\"\"", "\"focus\":\"a\tb\""), "");
  add("invalid UTF-8", "[\xff]", "invalid UTF-8 at line 1 column 2");
  add("NUL byte", std::string("[]\0", 3), "trailing characters at line 1 column 3");
  add("deep nesting in an unknown key",
      with("\"seq\":0", "\"x\":" + std::string(200000, '[') + std::string(200000, ']')), "");
  {
    // The array, the block and 62 levels under one of its keys: 65 in all.
    std::string t = with("\"seq\":0", "\"x\":" + std::string(63, '[') + std::string(63, ']'));
    const std::size_t deepest = t.find(std::string(63, '[')) + 62;
    add("65 levels", t, "JSON nested deeper than 64 levels at line 1 column " + std::to_string(deepest + 1));
  }

  for (const Case& c : cases) {
    Result<std::vector<Block>> direct = parse_spool_text(c.text);
    ASSERT_FALSE(direct.ok()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(direct.error(), c.message) << c.what;
    }
    EXPECT_NE(direct.error().find(" at line "), std::string::npos) << c.what << ": " << direct.error();

    TempDir dir;
    write_text(dir.path() / "spool.json", c.text);
    const std::vector<Reply> replies = {
        call("db_count_unsynced", Json::object(), dir.path()),
        call("db_load_unsynced", Json::object(), dir.path()),
        call("db_save_block", Json{{"block", block_to_json(block("n"))}}, dir.path()),
        call("db_mark_synced", Json{{"localIds", Json::array({"g"})}}, dir.path()),
    };
    for (const Reply& r : replies) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), direct.error()) << c.what;
    }
    EXPECT_EQ(read_text(dir.path() / "spool.json"), c.text) << c.what;
  }
}

TEST(SpoolCommands, RoundTripThroughTheBridge) {
  TempDir dir;
  Block b = block("A");
  b.user_id = "u";
  b.focus = "Écrire “le” rapport";
  b.minutes = R"([{"m":3,"k":1,"q":[1,0,0,0],"x":1}])";
  b.gaps = R"([{"from":"2025-03-01T08:03:00Z","to":"2025-03-01T08:04:00Z"}])";
  b.seq = 7;
  b.session_id = "s";
  Reply saved = call("db_save_block", Json{{"block", block_to_json(b)}, {"ignored", 1}}, dir.path());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), Json(nullptr));

  Reply loaded = call("db_load_unsynced", Json::object(), dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], block_to_json(b));
  EXPECT_EQ((*loaded)[0]["minutes"], Json(b.minutes));  // still text, not a list
  EXPECT_EQ((*loaded)[0]["project_id"], Json(nullptr));
  EXPECT_EQ((*loaded)[0].size(), kFieldCount);

  EXPECT_EQ(call("db_count_unsynced", Json::object(), dir.path()).value(), Json(1));
  EXPECT_EQ(call("db_mark_synced", Json{{"localIds", Json::array({"A"})}}, dir.path()).value(),
            Json(nullptr));
  EXPECT_EQ(call("db_count_unsynced", Json::object(), dir.path()).value(), Json(0));
  EXPECT_EQ(call("db_load_unsynced", Json::object(), dir.path()).value(), Json::array());
}

// The bridge's `block` argument is decoded by the same rules; a bad one runs
// nothing, so the file stays as it was.
TEST(SpoolCommands, RejectsBadArgumentsBeforeTouchingTheFile) {
  Json good = block_to_json(block("A"));
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = std::move(v);
    return j;
  };
  const std::string pre = "invalid args `block` for command `db_save_block`: ";
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"db_save_block", Json{{"block", without("focus")}}, pre + "missing field `focus`"},
      {"db_save_block", Json{{"block", with("tracked_secs", 12.5)}},
       pre + "invalid type: floating point `12.5`, expected i64"},
      {"db_save_block", Json{{"block", with("seq", 9223372036854775808ull)}},
       pre + "invalid value: integer `9223372036854775808`, expected i64"},
      {"db_save_block", Json{{"block", with("seq", 1e20)}},
       pre + "invalid type: floating point `1e+20`, expected i64"},
      {"db_save_block", Json{{"block", with("minutes", Json::array())}},
       pre + "invalid type: sequence, expected a string"},
      {"db_save_block", Json{{"block", with("synced", "no")}},
       pre + "invalid type: string \"no\", expected a boolean"},
      {"db_save_block", Json{{"block", "A"}}, pre + "invalid type: string \"A\", expected struct Block"},
      {"db_save_block", Json::object(), pre + "command db_save_block missing required key block"},
      {"db_mark_synced", Json{{"localIds", "A"}},
       "invalid args `localIds` for command `db_mark_synced`: invalid type: string \"A\", expected a "
       "sequence"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir.path() / "spool.json", "[" + block_text("A") + "]");
    Reply r = call(c.name, c.args, dir.path());
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_text(dir.path() / "spool.json"), "[" + block_text("A") + "]");
  }

  // Optional fields and defaults from the bridge as from the file.
  Json minimal = good;
  for (const char* key :
       {"workspace_id", "user_id", "active_app", "session_id", "seq", "gaps", "project_id"}) {
    minimal.erase(key);
  }
  minimal["unknown"] = Json::object();
  Result<Block> decoded = ArgDecoder<Block>::decode(minimal);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->seq, 0);
  EXPECT_EQ(decoded->gaps, "");
  EXPECT_FALSE(decoded->workspace_id.has_value());
}

TEST(SpoolFile, FolderAndFileAreTheMembersAlone) {
  TempDir home;
  const fs::path d = home.path() / "new" / "com.kelvane.tracker";
  ASSERT_TRUE(save_block(d, block("a")).ok());
  EXPECT_EQ(mode_of(d), 0700);
  EXPECT_EQ(mode_of(d / "spool.json"), 0600);
  // A folder an older version left readable by everyone is closed again.
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_TRUE(mark_synced(d, {"a"}).ok());
  EXPECT_EQ(mode_of(d), 0700);
  EXPECT_EQ(mode_of(d / "spool.json"), 0600);
}

// A data folder another user made first, with a forged unsynced block in
// it: every command refuses the folder, and the forged block is never
// answered to the page (nor the lock file made where they chose).
TEST(SpoolFile, AFolderAnotherUserMadeIsRefusedByEveryCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  constexpr uid_t kStranger = 64999;
  TempDir home;
  const fs::path d = home.path() / "com.kelvane.tracker";
  fs::create_directory(d);
  write_text(d / "spool.json", "[" + block_text("forged") + "]");
  fs::create_symlink(home.path() / "chosen", d / ".spool.lock");
  ASSERT_EQ(::chown((d / "spool.json").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown(d.c_str(), kStranger, kStranger), 0);
  const std::vector<std::pair<const char*, Json>> commands = {
      {"db_load_unsynced", Json::object()},
      {"db_count_unsynced", Json::object()},
      {"db_mark_synced", Json{{"localIds", Json::array({"forged"})}}},
  };
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    Reply reply = call(name, args, d);
    ASSERT_FALSE(reply.ok()) << reply.value().dump();
    EXPECT_NE(reply.error().find("refusing to use the folder " + d.string() + ": it belongs to another user"),
              std::string::npos)
        << reply.error();
  }
  EXPECT_FALSE(fs::exists(home.path() / "chosen"));
  EXPECT_EQ(read_text(d / "spool.json"), "[" + block_text("forged") + "]");
}

// Two processes (the tracker and kelvane-invoke, say) saving and marking at
// the same moment: every save and every mark survives.
TEST(SpoolConcurrency, TwoProcessesSavingAndMarkingLoseNothing) {
  TempDir dir;
  const fs::path d = dir.path();
  constexpr int kEach = 100;
  auto writer = [&](const std::string& prefix, bool mark) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = prefix + std::to_string(i);
      if (!save_block(d, block(id)).ok()) ::_exit(1);
      if (mark && !mark_synced(d, {id}).ok()) ::_exit(1);
    }
    ::_exit(0);
  };
  std::vector<pid_t> children;
  for (const auto& [prefix, mark] : {std::pair{"a", false}, std::pair{"b", true}}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) writer(prefix, mark);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Result<std::vector<Block>> all = read_spool(d);
  ASSERT_TRUE(all.ok()) << all.error();
  int a_unsynced = 0, b_synced = 0;
  for (const Block& b : *all) {
    a_unsynced += b.local_id[0] == 'a' && !b.synced;
    b_synced += b.local_id[0] == 'b' && b.synced;
  }
  EXPECT_EQ(all->size(), 2u * kEach);
  EXPECT_EQ(a_unsynced, kEach);
  EXPECT_EQ(b_synced, kEach);
}

TEST(SpoolConcurrency, TheNextWriterSweepsTemporariesACrashLeft) {
  TempDir dir;
  const fs::path d = dir.path();
  write_text(d / ".spool.json.Ab12Cd", "[{\"half");
  write_text(d / ".spool.json.keepme-too-long", "other");
  EXPECT_EQ(*count_unsynced(d), 0);  // readers leave it
  EXPECT_TRUE(fs::exists(d / ".spool.json.Ab12Cd"));
  ASSERT_TRUE(save_block(d, block("a")).ok());
  EXPECT_FALSE(fs::exists(d / ".spool.json.Ab12Cd"));
  EXPECT_TRUE(fs::exists(d / ".spool.json.keepme-too-long"));
  EXPECT_EQ(*count_unsynced(d), 1);
}
