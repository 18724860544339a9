// The block spool's commands on a spool of 300 synced records plus 0, 2,000
// and 10,000 unsynced ones, next to SQLite (WAL, synchronous=FULL) storing the
// same record durably, one commit per record. Wall time: the cost of a save
// is mostly waiting for the disk.
//
// The parts of a save (parse, serialise, replace the file) are timed on their
// own as well, to show which one dominates at each size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/file_replace.hpp"
#include "spool/spool.hpp"
#include "spool/spool_json.hpp"

using namespace kelvane;
using namespace kelvane::spool;
namespace fs = std::filesystem;

namespace {

constexpr int kSynced = 300;

// A block as the tracker writes it: ten minute records, UUIDs, a focus text.
Block sample_block(const std::string& local_id, int n, bool synced) {
  Block b;
  b.local_id = local_id;
  b.id = "8f14e45f-ceea-467f-a0e6-" + std::to_string(100000000000 + n);
  b.workspace_id = "3c59dc04-8f4a-4b8e-9a1d-5c2b7c0e1f11";
  b.user_id = "c4ca4238-a0b9-4382-8dcc-509a6f75849b";
  b.started_at = "2025-03-01T08:02:00.000Z";
  b.focus = "Quarterly report, section 3";
  b.active_app = "LibreOffice Writer";
  std::string minutes = "[";
  for (int m = 0; m < 10; ++m) {
    if (m > 0) minutes += ',';
    minutes +=
        R"({"m":)" + std::to_string(40 + m) + R"(,"k":)" + std::to_string(120 + m) + R"(,"q":[1,1,0,1]})";
  }
  minutes += ']';
  b.minutes = minutes;
  b.tracked_secs = 600;
  b.synced = synced;
  b.session_id = "a87ff679-a2f3-471d-8b5e-2c1f0e9d8c7b";
  b.seq = n % 60;
  b.gaps = "[]";
  b.project_id = std::nullopt;
  return b;
}

std::vector<Block> sample_spool(int unsynced) {
  std::vector<Block> blocks;
  for (int k = 0; k < kSynced; ++k) blocks.push_back(sample_block("s-" + std::to_string(k), k, true));
  for (int k = 0; k < unsynced; ++k) blocks.push_back(sample_block("u-" + std::to_string(k), k, false));
  return blocks;
}

// A data folder on the same disk as the user's data would be (TMPDIR or /tmp),
// removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string spool_text_of(const std::vector<Block>& blocks);

Reply call(const AppHandle& app, std::string_view name, const Json& args) {
  Reply out = Json();
  dispatch(command_table(), name, args, app, [&out](Reply r) { out = std::move(r); });
  return out;
}

void set_file_counters(benchmark::State& state, const fs::path& file) {
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["records"] = static_cast<double>(kSynced + state.range(0));
}

void BM_db_save_block(benchmark::State& state) {
  BenchDir dir;
  if (!write_spool(dir.path(), sample_spool(static_cast<int>(state.range(0)))).ok()) {
    state.SkipWithError("could not write the spool");
    return;
  }
  AppHandle app;
  app.data_dir = dir.path();
  // The same block each time: it replaces itself, so the spool keeps its size.
  const Json args = {{"block", block_to_json(sample_block("new", 999, false))}};
  for (auto _ : state) {
    Reply r = call(app, "db_save_block", args);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  set_file_counters(state, dir.path() / "spool.json");
}

// The same save when another process wrote the file last: the whole file is
// parsed and every record written anew.
void BM_db_save_block_after_other_writer(benchmark::State& state) {
  BenchDir dir;
  const std::string text = spool_text_of(sample_spool(static_cast<int>(state.range(0))));
  AppHandle app;
  app.data_dir = dir.path();
  const Json args = {{"block", block_to_json(sample_block("new", 999, false))}};
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(dir.path() / "spool.json", std::ios::binary | std::ios::trunc) << text;
    state.ResumeTiming();
    Reply r = call(app, "db_save_block", args);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  set_file_counters(state, dir.path() / "spool.json");
}

void BM_db_mark_synced(benchmark::State& state) {
  BenchDir dir;
  if (!write_spool(dir.path(), sample_spool(static_cast<int>(state.range(0)))).ok()) {
    state.SkipWithError("could not write the spool");
    return;
  }
  AppHandle app;
  app.data_dir = dir.path();
  // Marks the newest synced record again: the same read, change and rewrite
  // as marking a new one, without shrinking the backlog between iterations.
  const Json args = {{"localIds", Json::array({"s-" + std::to_string(kSynced - 1)})}};
  for (auto _ : state) {
    Reply r = call(app, "db_mark_synced", args);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  set_file_counters(state, dir.path() / "spool.json");
}

void BM_db_load_unsynced(benchmark::State& state) {
  BenchDir dir;
  if (!write_spool(dir.path(), sample_spool(static_cast<int>(state.range(0)))).ok()) {
    state.SkipWithError("could not write the spool");
    return;
  }
  AppHandle app;
  app.data_dir = dir.path();
  for (auto _ : state) {
    Reply r = call(app, "db_load_unsynced", Json::object());
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  set_file_counters(state, dir.path() / "spool.json");
}

// ---- the parts of a save ----------------------------------------------------

std::string spool_text_of(const std::vector<Block>& blocks) {
  std::string text = "[";
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (k > 0) text += ',';
    append_block_text(text, blocks[k]);
  }
  return text + "]";
}

void BM_part_parse(benchmark::State& state) {
  const std::string text = spool_text_of(sample_spool(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto r = parse_spool_text(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_part_serialise(benchmark::State& state) {
  const std::vector<Block> blocks = sample_spool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = spool_text_of(blocks);
    benchmark::DoNotOptimize(text);
  }
}

void BM_part_replace_file(benchmark::State& state) {
  BenchDir dir;
  const std::string text = spool_text_of(sample_spool(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Status s = replace_file(dir.path() / "spool.json", text);
    if (!s.ok()) state.SkipWithError(s.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- SQLite ----------------------------------------------------------------

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void bind_block(sqlite3_stmt* st, const Block& b) {
  auto text = [&](int i, const std::string& s) {
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  auto opt = [&](int i, const std::optional<std::string>& s) {
    if (s) {
      text(i, *s);
    } else {
      sqlite3_bind_null(st, i);
    }
  };
  text(1, b.local_id);
  text(2, b.id);
  opt(3, b.workspace_id);
  opt(4, b.user_id);
  text(5, b.started_at);
  text(6, b.focus);
  opt(7, b.active_app);
  sqlite3_bind_int(st, 8, b.is_manual);
  sqlite3_bind_int64(st, 9, b.activity_pct);
  sqlite3_bind_int64(st, 10, b.mouse_pct);
  sqlite3_bind_int64(st, 11, b.keyboard_pct);
  text(12, b.minutes);
  sqlite3_bind_int64(st, 13, b.tracked_secs);
  sqlite3_bind_int(st, 14, b.synced);
  opt(15, b.session_id);
  sqlite3_bind_int64(st, 16, b.seq);
  text(17, b.gaps);
  opt(18, b.project_id);
}

void BM_sqlite_insert(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path() / "spool.db").c_str(), &db) != SQLITE_OK ||
      !exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") ||
      !exec(
          db,
          "CREATE TABLE blocks(local_id TEXT PRIMARY KEY, id TEXT NOT NULL, workspace_id TEXT, user_id TEXT,"
          " started_at TEXT NOT NULL, focus TEXT NOT NULL, active_app TEXT, is_manual INTEGER NOT NULL,"
          " activity_pct INTEGER NOT NULL, mouse_pct INTEGER NOT NULL, keyboard_pct INTEGER NOT NULL,"
          " minutes TEXT NOT NULL, tracked_secs INTEGER NOT NULL, synced INTEGER NOT NULL, session_id TEXT,"
          " seq INTEGER NOT NULL, gaps TEXT NOT NULL, project_id TEXT)")) {
    state.SkipWithError("could not set up SQLite");
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO blocks VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1,
                     &insert, nullptr);
  exec(db, "BEGIN");
  for (const Block& b : sample_spool(static_cast<int>(state.range(0)))) {
    bind_block(insert, b);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");

  // One durable commit per record, as a save is.
  const Block b = sample_block("new", 999, false);
  for (auto _ : state) {
    bind_block(insert, b);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  state.counters["records"] = static_cast<double>(kSynced + state.range(0));
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->ArgName("unsynced");
}

}  // namespace

BENCHMARK(BM_db_save_block)->Apply(sizes);
BENCHMARK(BM_db_save_block_after_other_writer)->Apply(sizes);
BENCHMARK(BM_sqlite_insert)->Apply(sizes);
BENCHMARK(BM_db_mark_synced)->Apply(sizes);
BENCHMARK(BM_db_load_unsynced)->Apply(sizes);
BENCHMARK(BM_part_parse)->Apply(sizes);
BENCHMARK(BM_part_serialise)->Apply(sizes);
BENCHMARK(BM_part_replace_file)->Apply(sizes);

// The console report, keeping each run's mean real and CPU time (ms) for
// the goal line.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real_ms;
    double cpu_ms;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const double per_ms = r.time_unit == benchmark::kMillisecond ? 1.0 : 1e6;
      if (r.run_type == Run::RT_Iteration && r.repetition_index <= 0)
        times_[r.benchmark_name()] = {r.GetAdjustedRealTime() / per_ms, r.GetAdjustedCPUTime() / per_ms};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<Times> times(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? std::nullopt : std::optional<Times>(it->second);
  }

 private:
  std::map<std::string, Times> times_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The goal: a save on a long backlog costs at most 1.5 times replacing
  // the file with the same bytes, both timed in this run. CPU time beside
  // it: on a busy machine the wall time is mostly waiting for the disk.
  const auto save = reporter.times("BM_db_save_block/unsynced:2000/real_time");
  const auto replace = reporter.times("BM_part_replace_file/unsynced:2000/real_time");
  if (save && replace) {
    const double ratio = save->real_ms / replace->real_ms;
    std::printf(
        "\ndb_save_block, 300 synced + 2,000 unsent: %.2f ms (CPU %.2f ms) vs replacing the file with the "
        "same bytes: %.2f ms (CPU %.2f ms): %.2f× (CPU %.2f×) (goal ≤ 1.50×) %s\n",
        save->real_ms, save->cpu_ms, replace->real_ms, replace->cpu_ms, ratio, save->cpu_ms / replace->cpu_ms,
        ratio <= 1.5 ? "PASS" : "ABOVE");
  }
  return 0;
}
