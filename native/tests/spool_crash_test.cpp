// A process that dies in the middle of a save must leave a spool that still
// parses and holds every save that had returned. A child saves (and now and
// then marks) blocks in a loop and reports each finished operation through a
// pipe; the parent kills it with SIGKILL at a random moment, checks the file,
// and starts the next child where the last one stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spool/spool.hpp"
#include "spool/spool_json.hpp"
#include "test_support.hpp"

using namespace kelvane;
using namespace kelvane::spool;
namespace fs = std::filesystem;

namespace {

using kelvane::testing::TempDir;

constexpr int kKills = 220;
constexpr int kIds = 40;

// A killed process loses nothing that reached the page cache, so what is
// tested here (the order of writes and the rename) behaves the same in
// memory; /dev/shm spares the test the disk's flush time.
fs::path fast_temp_base() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                             : fs::temp_directory_path();
}

std::optional<std::string> file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Operation n of the sequence: mostly a save that replaces one of kIds
// records (its size varies so the file grows and shrinks), every ninth a mark.
// Running an operation twice in a row gives the same file, so a child can
// restart with the operation that was in flight when its predecessor died.
Status run_op(const fs::path& dir, std::uint32_t n) {
  const std::string id = "b" + std::to_string(n % kIds);
  if (n % 9 == 8) return mark_synced(dir, {id, "b" + std::to_string((n + 7) % kIds)});
  Block b;
  b.local_id = id;
  b.id = "id-" + id;
  b.started_at = "2025-03-01T08:02:00.000Z";
  b.focus = std::string((n * 37) % 700, 'f');
  b.minutes = R"([{"m":1,"k":2,"q":[1,0,0,1]}])";
  b.tracked_secs = n;
  b.seq = n;
  return save_block(dir, std::move(b));
}

[[noreturn]] void child_loop(const fs::path& dir, std::uint32_t first, int report_fd) {
  // First report: ready, nothing new done yet.
  if (::write(report_fd, &first, sizeof first) != sizeof first) ::_exit(4);
  for (std::uint32_t n = first;; ++n) {
    if (!run_op(dir, n).ok()) ::_exit(3);
    const std::uint32_t done = n + 1;
    if (::write(report_fd, &done, sizeof done) != sizeof done) ::_exit(4);
  }
}

}  // namespace

TEST(SpoolCrash, EverySaveThatReturnedSurvivesSigkill) {
  TempDir live(fast_temp_base(), "kelvane-crash"), reference(fast_temp_base(), "kelvane-crash");
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // states[k]: the file after the first k operations (nullopt: no file yet),
  // built by running the same operations undisturbed.
  std::vector<std::optional<std::string>> states = {std::nullopt};
  auto reference_up_to = [&](std::uint32_t k) {
    while (states.size() <= k) {
      ASSERT_TRUE(run_op(reference.path(), static_cast<std::uint32_t>(states.size() - 1)).ok());
      states.push_back(file_text(reference.path() / "spool.json"));
    }
  };

  // Kill moments are spread over a window of a few operations. Disk speed
  // varies from run to run, so the window follows it: it widens after a kill
  // that found no operation finished and narrows after one that found many,
  // which keeps the kills landing inside saves, in every phase of them.
  long window_us = 2000;
  std::uint32_t next = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_loop(live.path(), next, fds[1]);
    }
    ::close(fds[1]);
    std::uint32_t completed = next;
    std::uint32_t value;
    ASSERT_EQ(::read(fds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));  // child is running
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, window_us)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited by itself with status " << WEXITSTATUS(status);

    while (::read(fds[0], &value, sizeof value) == sizeof value) completed = value;
    ::close(fds[0]);

    reference_up_to(completed + 1);
    const std::optional<std::string> now = file_text(live.path() / "spool.json");
    if (now) {
      Result<std::vector<Block>> parsed = parse_spool_text(*now);
      ASSERT_TRUE(parsed.ok()) << "kill " << kill << ": " << parsed.error();
    }
    // Every operation that returned is in the file; the one in flight may be.
    ASSERT_TRUE(now == states[completed] || now == states[completed + 1])
        << "kill " << kill << " after " << completed << " completed operations";
    if (completed == next) window_us = std::min<long>(window_us * 5 / 4, 2'000'000);
    if (completed > next + 2) window_us = std::max<long>(window_us / 2, 200);
    next = completed;
  }
  // The children did real work between kills, not just start-ups.
  EXPECT_GE(next, static_cast<std::uint32_t>(kKills / 4));
}
