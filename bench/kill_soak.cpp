// kelvane-kill-soak: hard stops at random instants while the block spool and
// the shot spool are being written. A worker process runs the writes the
// tracker makes (block saves, marks, screenshot captures, deletions of a
// shot, the sweep of old shots) in an endless fixed sequence and reports
// every one that returned; the driver kills it with SIGKILL at a random
// moment, checks the data folder, and starts a new worker (a fresh process)
// where the last one stopped, first doing what the tracker does at start-up
// (reading the spool and listing the shots).
//
// After every kill the folder must hold no corrupt file (a spool.json that
// does not parse, a listed shot whose meta.json does not parse or whose
// pictures are missing or cut short) and lose no confirmed record: every
// spool record and every listed shot must be as an undisturbed run of the
// same operations left it, either before or after the one operation that was
// in flight (which the next worker runs again). The undisturbed run is made
// beside it, in a reference folder.
//
//   kelvane-kill-soak [--kills N] [--dir BASE] [--seed S]
//
// Prints the totals at the end; the exit status is 1 when anything was
// corrupt or lost. Not a timed test: it runs for minutes (scripts/kill-soak).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/file_replace.hpp"
#include "shots/shot_spool.hpp"
#include "spool/spool.hpp"
#include "spool/spool_json.hpp"

namespace fs = std::filesystem;
using namespace kelvane;

namespace {

constexpr int kBlockIds = 30;  // local ids the saves cycle through
constexpr int kKinds = 10;     // operations per round of the sequence
constexpr int kSweepAge = 45;  // the sweep removes shots captured this many operations ago or more
constexpr int kShotWidth = 800, kShotHeight = 450;

// ---- the operations --------------------------------------------------------------------------

enum class Kind { Save, Mark, Capture, Remove, Sweep };
const char* const kKindNames[] = {"save", "mark", "capture", "remove", "sweep"};

Kind kind_of(std::uint32_t n) {
  switch (n % kKinds) {
    case 5:
      return Kind::Mark;
    case 6:
      return Kind::Capture;
    case 7:
      return Kind::Remove;
    case 9:
      return Kind::Sweep;
    default:
      return Kind::Save;
  }
}

// The shot captured by operation n (UUID-shaped, like a block id).
std::string shot_id(std::uint32_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "5eed0000-0000-4000-8000-%012x", n);
  return text;
}

// A page clock: operation n happens n minutes after a fixed start.
std::string minute_iso(std::int64_t n) {
  const std::time_t t = 1767225600 + n * 60;  // 2026-01-01T00:00:00Z
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return text;
}

// A desktop whose picture depends on the operation, so each shot's files
// differ from every other's.
class SoakScreen : public shots::Screen {
 public:
  explicit SoakScreen(std::uint32_t n) : n_(n) {}
  Result<std::vector<shots::MonitorRect>> monitors() override {
    return std::vector<shots::MonitorRect>{{0, 0, kShotWidth, kShotHeight}};
  }
  std::optional<shots::Bitmap> capture(const shots::MonitorRect& m) override {
    shots::Bitmap b(m.width, m.height);
    std::minstd_rand noise(n_);
    for (int y = 0; y < m.height; ++y) {
      std::uint8_t* row = b.row(y);
      for (int x = 0; x < m.width; ++x) {
        row[4 * x] = static_cast<std::uint8_t>(x + n_);
        row[4 * x + 1] = static_cast<std::uint8_t>(y * 3 + n_ * 7);
        row[4 * x + 2] = static_cast<std::uint8_t>((x ^ y) + (noise() & 31));
        row[4 * x + 3] = 255;
      }
    }
    return b;
  }

 private:
  std::uint32_t n_;
};

// Operation n of the sequence. Running it twice in a row leaves the same
// folder, so a worker can start with the operation its predecessor was
// killed in.
Status run_op(const fs::path& dir, std::uint32_t n) {
  switch (kind_of(n)) {
    case Kind::Save: {
      spool::Block b;
      b.local_id = "b" + std::to_string((n * 7) % kBlockIds);
      b.id = "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd" + std::to_string(1000 + n % 9000);
      b.workspace_id = "aaaaaaaa-0000-4000-8000-000000000001";
      b.started_at = minute_iso(n);
      b.focus = std::string((n * 37) % 500, 'f');
      b.minutes = R"([{"m":1,"k":2,"q":[1,0,0,1]}])";
      b.tracked_secs = n % 601;
      b.seq = n;
      return spool::save_block(dir, std::move(b));
    }
    case Kind::Mark:
      return spool::mark_synced(
          dir, {"b" + std::to_string(n % kBlockIds), "b" + std::to_string((n + 13) % kBlockIds)});
    case Kind::Capture: {
      auto opener = [n]() -> Result<std::unique_ptr<shots::Screen>> {
        return std::unique_ptr<shots::Screen>(std::make_unique<SoakScreen>(n));
      };
      Result<std::string> url = shots::capture_screenshot(dir, shot_id(n), minute_iso(n), opener);
      if (!url) return std::move(url).take_error();
      return {};
    }
    case Kind::Remove:
      // The member deletes the shot just taken, or one uploaded a round or two later.
      return shots::shot_remove(dir, shot_id(n - 1 - kKinds * ((n / kKinds) % 3)));
    case Kind::Sweep: {
      Result<std::vector<shots::ShotMeta>> pending = shots::shots_pending(dir);
      if (!pending) return std::move(pending).take_error();
      const std::string cutoff = minute_iso(static_cast<std::int64_t>(n) - kSweepAge);
      for (const shots::ShotMeta& meta : *pending) {
        if (meta.captured_at >= cutoff) continue;
        if (Status gone = shots::shot_remove(dir, meta.block_id); !gone) return gone;
      }
      return {};
    }
  }
  return {};
}

// ---- the worker ------------------------------------------------------------------------------

[[noreturn]] void worker(const fs::path& dir, std::uint32_t first, int report_fd) {
  // What the tracker reads at start-up; a folder it cannot read is as bad as a corrupt one.
  if (!spool::count_unsynced(dir).ok() || !spool::load_unsynced(dir).ok() ||
      !shots::shots_pending(dir).ok()) {
    ::_exit(5);
  }
  if (::write(report_fd, &first, sizeof first) != sizeof first) ::_exit(4);
  for (std::uint32_t n = first;; ++n) {
    if (Status done = run_op(dir, n); !done) {
      std::fprintf(stderr, "kill-soak worker: operation %u (%s): %s\n", n,
                   kKindNames[static_cast<int>(kind_of(n))], done.error().c_str());
      ::_exit(3);
    }
    const std::uint32_t next = n + 1;
    if (::write(report_fd, &next, sizeof next) != sizeof next) ::_exit(4);
  }
}

// ---- what a folder holds ---------------------------------------------------------------------

// Every record the tracker would see, by key ("spool:<local id>",
// "shot:<id>"), with its content; and what is wrong with the files.
struct Snapshot {
  std::map<std::string, std::string> records;
  std::vector<std::string> corrupt;  // one line per corrupt file
  int leftovers = 0;                 // temporaries and unlisted folders, harmless
};

std::optional<std::string> file_text(const fs::path& p) {
  Result<std::optional<std::string>> text = read_file_if_exists(p);
  if (!text || !text->has_value()) return std::nullopt;
  return std::move(**text);
}

bool whole_jpeg(const std::optional<std::string>& bytes) {
  return bytes && bytes->size() >= 4 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
         static_cast<unsigned char>((*bytes)[1]) == 0xD8 &&
         static_cast<unsigned char>((*bytes)[bytes->size() - 2]) == 0xFF &&
         static_cast<unsigned char>((*bytes)[bytes->size() - 1]) == 0xD9;
}

std::string digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + "/" + std::to_string(std::hash<std::string>{}(bytes));
}

Snapshot snapshot(const fs::path& dir) {
  Snapshot s;
  if (std::optional<std::string> text = file_text(dir / "spool.json")) {
    Result<std::vector<spool::Block>> blocks = spool::parse_spool_text(*text);
    if (!blocks) {
      s.corrupt.push_back("spool.json: " + blocks.error());
    } else {
      for (const spool::Block& b : *blocks) {
        std::string content;
        spool::append_block_text(content, b);
        if (!s.records.emplace("spool:" + b.local_id, content).second) {
          s.corrupt.push_back("spool.json: " + b.local_id + " twice");
        }
      }
    }
  }
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".spool.json.")) ++s.leftovers;
  }
  // The shots the tracker lists, and the state of each one's files.
  Result<std::vector<shots::ShotMeta>> listed = shots::shots_pending(dir);
  if (!listed) {
    s.corrupt.push_back("shots: " + listed.error());
    return s;
  }
  for (const shots::ShotMeta& meta : *listed) {
    const fs::path folder = dir / "shots" / meta.block_id;
    const std::optional<std::string> image = file_text(folder / "image.jpg");
    const std::optional<std::string> thumb = file_text(folder / "thumb.jpg");
    if (!whole_jpeg(image) || !whole_jpeg(thumb)) {
      s.corrupt.push_back("shots/" + meta.block_id + ": listed, but a picture is missing or cut short");
      continue;
    }
    s.records["shot:" + meta.block_id] = meta.captured_at + " " + digest(*image) + " " + digest(*thumb);
  }
  for (const fs::directory_entry& e : fs::directory_iterator(dir / "shots", ec)) {
    if (e.path().filename().string().starts_with('.')) {
      ++s.leftovers;  // a removal cut short: never listed
      continue;
    }
    const fs::path meta = e.path() / "meta.json";
    std::optional<std::string> text = file_text(meta);
    if (!text) {
      ++s.leftovers;  // a capture cut short before its meta.json: never listed
      continue;
    }
    const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("block_id")) {
      s.corrupt.push_back(e.path().filename().string() + "/meta.json does not parse");
    }
  }
  return s;
}

// Records of `live` that match neither the state before the operation in
// flight nor the one after it.
std::vector<std::string> lost_records(const Snapshot& live, const Snapshot& before, const Snapshot& after) {
  std::map<std::string, int> keys;
  for (const Snapshot* s : {&live, &before, &after}) {
    for (const auto& [k, v] : s->records) keys[k] = 0;
  }
  auto value = [](const Snapshot& s, const std::string& k) -> std::optional<std::string> {
    auto it = s.records.find(k);
    return it == s.records.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::vector<std::string> lost;
  for (const auto& [k, unused] : keys) {
    const std::optional<std::string> v = value(live, k);
    if (v == value(before, k) || v == value(after, k)) continue;
    lost.push_back(k + (v ? " differs" : " is missing") + (value(before, k) ? "" : " (should be gone)"));
  }
  return lost;
}

// ---- the driver ------------------------------------------------------------------------------

fs::path make_temp_dir(const fs::path& base, const char* prefix) {
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "kill-soak: cannot make a folder in %s: %s\n", base.c_str(), std::strerror(errno));
    std::exit(2);
  }
  return tmpl;
}

pid_t start_worker(const fs::path& dir, std::uint32_t first, int report_fd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const std::string first_text = std::to_string(first), fd_text = std::to_string(report_fd);
  ::execl("/proc/self/exe", "kelvane-kill-soak", "--worker", dir.c_str(), first_text.c_str(), fd_text.c_str(),
          static_cast<char*>(nullptr));
  ::_exit(6);
}

struct Totals {
  int kills = 0;
  std::uint32_t confirmed = 0;
  int corrupt = 0;
  int lost = 0;
  int restart_failures = 0;
  int in_flight[5] = {};
  int leftovers_max = 0;
};

int drive(int kills, const fs::path& base, std::uint32_t seed) {
  const fs::path live = make_temp_dir(base, "kelvane-kill-soak");
  const fs::path reference =
      make_temp_dir(fs::exists("/dev/shm") ? "/dev/shm" : base, "kelvane-kill-soak-ref");
  std::mt19937 rng(seed);
  std::printf("kill soak: %d kills, seed %u, folder %s\n", kills, seed, live.c_str());
  std::fflush(stdout);

  // The reference folder after operations [0, k): kept from `next` on.
  std::deque<Snapshot> states{snapshot(reference)};
  std::uint32_t states_from = 0;
  auto reference_at = [&](std::uint32_t k) -> const Snapshot& {
    while (states_from + states.size() <= k) {
      const std::uint32_t n = states_from + static_cast<std::uint32_t>(states.size()) - 1;
      if (Status done = run_op(reference, n); !done) {
        std::fprintf(stderr, "kill-soak: the reference run failed at %u: %s\n", n, done.error().c_str());
        std::exit(2);
      }
      states.push_back(snapshot(reference));
    }
    return states[k - states_from];
  };

  Totals t;
  const auto started = std::chrono::steady_clock::now();
  long window_us = 20000;
  std::uint32_t next = 0;
  for (int kill = 0; kill < kills; ++kill) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, 0) != 0) return 2;
    const pid_t pid = start_worker(live, next, fds[1]);
    ::close(fds[1]);
    std::uint32_t completed = next, value = 0;
    if (::read(fds[0], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      std::printf("kill %d: the restarted worker could not read the folder (status %d)\n", kill,
                  WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      ++t.restart_failures;
      ::close(fds[0]);
      break;
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, window_us)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) completed = value;
    ::close(fds[0]);
    if (!WIFSIGNALED(status)) {
      std::printf("kill %d: the worker stopped by itself (status %d) after operation %u\n", kill,
                  WEXITSTATUS(status), completed);
      ++t.restart_failures;
      break;
    }
    ++t.kills;
    ++t.in_flight[static_cast<int>(kind_of(completed))];

    const Snapshot now = snapshot(live);
    const std::vector<std::string> lost =
        lost_records(now, reference_at(completed), reference_at(completed + 1));
    t.corrupt += static_cast<int>(now.corrupt.size());
    t.lost += static_cast<int>(lost.size());
    t.leftovers_max = std::max(t.leftovers_max, now.leftovers);
    for (const std::string& c : now.corrupt)
      std::printf("kill %d (in %s %u): corrupt: %s\n", kill, kKindNames[static_cast<int>(kind_of(completed))],
                  completed, c.c_str());
    for (const std::string& l : lost)
      std::printf("kill %d (in %s %u): lost: %s\n", kill, kKindNames[static_cast<int>(kind_of(completed))],
                  completed, l.c_str());

    // Keep the kills inside the operations whatever the disk's speed: a wider
    // window after a kill that found nothing finished, narrower after many.
    if (completed == next) window_us = std::min<long>(window_us * 5 / 4, 2'000'000);
    if (completed > next + 3) window_us = std::max<long>(window_us / 2, 500);
    next = completed;
    while (states_from < next) {
      states.pop_front();
      ++states_from;
    }
    if ((kill + 1) % 100 == 0) {
      std::printf("  %d kills, %u operations confirmed, %d corrupt, %d lost\n", kill + 1, next, t.corrupt,
                  t.lost);
      std::fflush(stdout);
    }
  }
  t.confirmed = next;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("\nkills: %d (%d restarts could not read the folder)\n", t.kills, t.restart_failures);
  std::printf("operations confirmed: %u in %.0f s\n", t.confirmed, seconds);
  std::printf("killed during: %d saves, %d marks, %d captures, %d removals, %d sweeps\n", t.in_flight[0],
              t.in_flight[1], t.in_flight[2], t.in_flight[3], t.in_flight[4]);
  std::printf("harmless leftovers at a kill (temporaries, unlisted folders): at most %d\n", t.leftovers_max);
  std::printf("corrupt files: %d\nlost confirmed records: %d\n", t.corrupt, t.lost);
  std::error_code ec;
  fs::remove_all(live, ec);
  fs::remove_all(reference, ec);
  return t.corrupt == 0 && t.lost == 0 && t.restart_failures == 0 && t.kills == kills ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: kelvane-kill-soak [--kills N] [--dir BASE] [--seed S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--worker") == 0) {
    worker(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]));
  }
  int kills = 1000;
  fs::path base = "/var/tmp";
  std::uint32_t seed = std::random_device{}();
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string arg = argv[i];
    if (arg == "--kills") {
      kills = std::atoi(argv[i + 1]);
    } else if (arg == "--dir") {
      base = argv[i + 1];
    } else if (arg == "--seed") {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      return usage();
    }
  }
  if (kills < 1) return usage();
  return drive(kills, base, seed);
}
