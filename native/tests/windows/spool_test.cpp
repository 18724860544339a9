// The block spool of the Windows build through kelvane-invoke.exe: the file
// format and order in the roaming data folder, and the crash promise: a
// process killed at any moment of a save leaves the old spool or the new one,
// never a torn file, and the next writer sweeps what it left.
#include <gtest/gtest.h>

#include <random>

#include "lib/dispatcher.hpp"
#include "lib/file_replace.hpp"
#include "win_test_support.hpp"

namespace kelvane {
namespace {

using namespace wintest;

// A block in the file's own form: compact, keys in the record's order.
std::string block(const std::string& local_id, const std::string& minutes = "[]", bool synced = false) {
  return R"({"local_id":")" + local_id + R"(","id":"id-)" + local_id +
         R"(","workspace_id":"w","user_id":null,"started_at":"2027-01-03T08:02:00Z","focus":"f)" "\u00e9" R"(",)"
         R"("active_app":null,"is_manual":false,"activity_pct":0,"mouse_pct":0,"keyboard_pct":0,"minutes":)" +
         Json(minutes).dump() + R"(,"tracked_secs":600,"synced":)" + (synced ? "true" : "false") +
         R"(,"session_id":"s","seq":1,"gaps":"","project_id":null})";
}

std::string file_text(const std::filesystem::path& path) {
  Result<std::string> text = read_whole_file(path);
  return text ? *text : "(unreadable: " + text.error() + ")";
}

TEST(Spool, SavesInTheRoamingFolderInTheLinuxFileFormat) {
  const auto dir = fresh_data_dir();
  EXPECT_EQ(invoke("db_count_unsynced").out, "0");
  EXPECT_FALSE(std::filesystem::exists(dir / "spool.json")) << "counting creates no file";
  for (const char* id : {"A", "B", "A"}) {
    Outcome saved = invoke("db_save_block", R"({"block":)" + block(id) + "}");
    ASSERT_EQ(saved.exit_code, 0u) << saved.err;
    EXPECT_EQ(saved.out, "null");
  }
  EXPECT_EQ(file_text(dir / "spool.json"), "[" + block("B") + "," + block("A") + "]");
  ASSERT_EQ(invoke("db_mark_synced", R"({"localIds":["B"]})").exit_code, 0u);
  EXPECT_EQ(file_text(dir / "spool.json"), "[" + block("B", "[]", true) + "," + block("A") + "]");
  EXPECT_EQ(invoke("db_count_unsynced").out, "1");
  Outcome refused = invoke("db_mark_synced", R"({"localIds":"B"})");
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_EQ(refused.err.rfind("invalid args `localIds` for command `db_mark_synced`", 0), 0u) << refused.err;
}

TEST(Spool, AKillAtAnyMomentOfASaveLeavesTheOldOrTheNewFile) {
  const auto dir = fresh_data_dir();
  // A spool of a few megabytes, so that reading, parsing and writing it take
  // long enough for kills to land inside the write.
  const std::string minutes(2000, 'm');
  std::string seeded = "[";
  for (int i = 0; i < 1500; ++i) seeded += (i ? "," : "") + block("seed-" + std::to_string(i), minutes);
  seeded += "]";
  ASSERT_TRUE(replace_file(dir / "spool.json", seeded).ok());

  const auto started = std::chrono::steady_clock::now();
  Outcome timed = invoke("db_save_block", R"({"block":)" + block("new-0") + "}");
  ASSERT_EQ(timed.exit_code, 0u) << timed.err;
  const auto full = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

  std::mt19937 random(20270103);
  std::uniform_int_distribution<int> at(static_cast<int>(full.count() / 4), static_cast<int>(full.count()));
  int killed = 0, torn_temporaries = 0;
  for (int round = 1; round <= 12; ++round) {
    Process save(bin_dir() / L"kelvane-invoke.exe",
                 {L"db_save_block", win32::widen(R"({"block":)" + block("new-" + std::to_string(round)) + "}")});
    ASSERT_TRUE(save.started());
    if (WaitForSingleObject(save.handle(), at(random)) == WAIT_TIMEOUT) {
      TerminateProcess(save.handle(), 9);
      ++killed;
    }
    WaitForSingleObject(save.handle(), 30'000);
    // A killed save may still land a moment after its handle is signalled
    // (wine ends the Unix process asynchronously), so the spool holds any
    // run of the saves so far: what must never be seen is a file that is
    // not whole, or a seeded block lost.
    const std::string after = file_text(dir / "spool.json");
    Json parsed = Json::parse(after, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << "round " << round << ": a torn spool of " << after.size() << " bytes";
    int seeds = 0;
    for (const Json& b : parsed) {
      const std::string id = b.at("local_id").get<std::string>();
      if (id.starts_with("seed-")) ++seeds;
      EXPECT_TRUE(id.starts_with("seed-") || id.starts_with("new-")) << id;
    }
    EXPECT_EQ(seeds, 1500) << "round " << round;
    EXPECT_EQ(after.size() - 2, [&] {
      std::size_t n = parsed.size() - 1;  // commas
      for (const Json& b : parsed) n += block(b.at("local_id").get<std::string>(), b.at("minutes").get<std::string>()).size();
      return n;
    }()) << "every record in the file's own form";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().wstring().starts_with(L".spool.json.")) ++torn_temporaries;
    }
    Outcome counted = invoke("db_count_unsynced");
    EXPECT_EQ(counted.exit_code, 0u) << "round " << round << ": " << counted.err;
  }
  EXPECT_GT(killed, 0) << "no save was killed: the spool is too small for this machine";
  // The next save, holding the lock, sweeps what the killed ones left.
  ASSERT_EQ(invoke("db_save_block", R"({"block":)" + block("last") + "}").exit_code, 0u);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().wstring().starts_with(L".spool.json.")) << e.path().string();
  }
  std::cout << "saves: one full save " << full.count() << " ms, " << killed << " of 12 killed, "
            << torn_temporaries << " temporaries left by kills\n";
}

}  // namespace
}  // namespace kelvane
