// A save reuses the text this process wrote last instead of parsing it; the
// file it leaves must be byte for byte the one the plain writer makes from
// the parsed records, whatever happened to the file in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "spool/spool.hpp"
#include "spool/spool_json.hpp"
#include "test_support.hpp"

using namespace kelvane;
using namespace kelvane::spool;
namespace fs = std::filesystem;

namespace {

using kelvane::testing::read_text;
using kelvane::testing::TempDir;
using kelvane::testing::write_text;

// The file as the spool has always written it: the records that stay after
// the cap, each in its compact form, in one array.
std::string plain_writer(const std::vector<Block>& blocks) {
  std::size_t synced = 0;
  for (const Block& b : blocks) synced += b.synced ? 1 : 0;
  std::size_t leave_out = synced > kSyncedKept ? synced - kSyncedKept : 0;
  std::string text = "[";
  bool first = true;
  for (const Block& b : blocks) {
    if (b.synced && leave_out > 0) {
      --leave_out;
      continue;
    }
    if (!first) text += ',';
    first = false;
    append_block_text(text, b);
  }
  return text + "]";
}

// Records unlike each other in every field the writer escapes or leaves out.
Block varied(int n, bool synced) {
  Block b;
  b.local_id = "l-" + std::to_string(n);
  b.id = "8f14e45f-ceea-467f-a0e6-" + std::to_string(100000 + n);
  if (n % 3) b.workspace_id = "w" + std::to_string(n % 4);
  if (n % 5 == 0) b.user_id = "u\"" + std::to_string(n);
  b.started_at = "2025-03-01T08:02:00.000Z";
  const char* focus[] = {"", "Quarterly report", "say \"hi\" \\ back\n\ttab \x01\x1f\x7f", "é “le” 😀"};
  b.focus = focus[n % 4];
  if (n % 2) b.active_app = "Writer";
  b.is_manual = n % 7 == 0;
  b.activity_pct = n % 101;
  b.mouse_pct = n % 7 == 3 ? INT64_MIN : n % 50;
  b.keyboard_pct = n % 11 == 0 ? INT64_MAX : 0;
  b.minutes = R"([{"m":)" + std::to_string(n) + R"(,"k":1,"q":[1,0,0,1]}])";
  b.tracked_secs = 600 - n % 60;
  b.synced = synced;
  if (n % 4) b.session_id = "s" + std::to_string(n / 10);
  b.seq = n % 60;
  b.gaps = n % 6 ? "[]" : R"([{"from":1,"to":2}])";
  if (n % 9 == 0) b.project_id = "p-" + std::to_string(n);
  return b;
}

std::vector<Block> parsed(const fs::path& file) {
  if (!fs::exists(file)) return {};
  Result<std::vector<Block>> blocks = parse_spool_text(read_text(file));
  EXPECT_TRUE(blocks.ok()) << blocks.error();
  return blocks.ok() ? *blocks : std::vector<Block>{};
}

}  // namespace

TEST(SpoolSave, LeavesTheBytesThePlainWriterMakes) {
  TempDir dir;
  const fs::path& d = dir.path();
  const fs::path file = d / "spool.json";

  struct Step {
    std::string what;
    // Changes the spool the way the step does; answers the records that
    // the plain writer is given, from the file before the step.
    std::function<Status()> run;
    std::function<void(std::vector<Block>&)> expect;
  };
  auto save = [&](Block b) {
    return Step{"save " + b.local_id + (b.synced ? " (synced)" : ""), [d, b] { return save_block(d, b); },
                [b](std::vector<Block>& blocks) {
                  std::erase_if(blocks, [&](const Block& x) { return x.local_id == b.local_id; });
                  blocks.push_back(b);
                }};
  };
  auto mark = [&](std::vector<std::string> ids) {
    return Step{"mark", [d, ids] { return mark_synced(d, ids); },
                [ids](std::vector<Block>& blocks) {
                  for (Block& b : blocks) {
                    if (std::find(ids.begin(), ids.end(), b.local_id) != ids.end()) b.synced = true;
                  }
                }};
  };
  // Another writer: the same records with white space between the tokens,
  // or records of its own.
  auto outside = [&](std::string what, std::function<std::string(const std::string&)> rewrite) {
    return Step{"another writer: " + what,
                [file, rewrite] {
                  write_text(file, rewrite(read_text(file)));
                  return Status{};
                },
                nullptr};
  };

  std::vector<Step> steps;
  // A synced backlog near the cap, then new saves push the oldest out.
  for (int n = 0; n < 330; ++n) steps.push_back(save(varied(n, n % 10 != 9)));
  for (int n = 330; n < 338; ++n) steps.push_back(save(varied(n, true)));
  steps.push_back(save(varied(1000, false)));
  // Replacing a record in the middle, unsynced and synced.
  steps.push_back(save(varied(150, false)));
  steps.push_back(save(varied(299, true)));
  Block changed = varied(1000, false);
  changed.focus = "now with a \"new\" focus";
  steps.push_back(save(changed));
  steps.push_back(mark({"l-1000", "l-9", "nope"}));
  steps.push_back(save(varied(1001, false)));
  steps.push_back(outside("white space", [](const std::string& t) {
    // Between records only: that boundary cannot occur inside a string.
    std::string out = "[\n  ";
    const std::string boundary = R"(},{"local_id")";
    for (std::size_t at = 1;;) {
      const std::size_t next = t.find(boundary, at);
      if (next == std::string::npos) {
        out += t.substr(at, t.size() - 1 - at);
        break;
      }
      out += t.substr(at, next + 1 - at) + " ,\n\t";
      at = next + 2;
    }
    return out + "\n]\n";
  }));
  steps.push_back(save(varied(1002, false)));
  steps.push_back(save(varied(1003, true)));
  steps.push_back(outside("its own records", [](const std::string&) {
    std::string t = "[";
    append_block_text(t, varied(2000, false));
    t += ",";
    append_block_text(t, varied(2001, true));
    return t + "]";
  }));
  steps.push_back(save(varied(2002, false)));
  steps.push_back(save(varied(2000, true)));
  steps.push_back(outside("an empty file", [](const std::string&) { return std::string(); }));
  steps.push_back(save(varied(3000, false)));
  steps.push_back(Step{"the file removed",
                       [file] {
                         fs::remove(file);
                         return Status{};
                       },
                       nullptr});
  steps.push_back(save(varied(3001, true)));

  for (const Step& step : steps) {
    if (!step.expect) {
      ASSERT_TRUE(step.run().ok()) << step.what;
      continue;
    }
    std::vector<Block> blocks = parsed(file);
    step.expect(blocks);
    const std::string want = plain_writer(blocks);
    Status s = step.run();
    ASSERT_TRUE(s.ok()) << step.what << ": " << s.error();
    ASSERT_EQ(read_text(file), want) << step.what;
  }
  EXPECT_EQ(parsed(file).size(), 1u);
}

TEST(SpoolSave, AFileBrokenBetweenSavesIsRefusedAndKept) {
  TempDir dir;
  const fs::path& d = dir.path();
  ASSERT_TRUE(save_block(d, varied(1, false)).ok());
  const std::string broken = read_text(d / "spool.json").substr(0, 40);
  write_text(d / "spool.json", broken);
  EXPECT_FALSE(save_block(d, varied(2, false)).ok());
  EXPECT_EQ(read_text(d / "spool.json"), broken);
}
