#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/app_paths.hpp"
#include "lib/base64.hpp"
#include "lib/file_replace.hpp"

namespace fs = std::filesystem;
using namespace kelvane;

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  struct Case {
    std::string plain, encoded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{std::string("\xff\x00\xfe", 3), "/wD+"}}) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
  for (const char* bad : {"Zg=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvane-lib-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using ReplaceFile = TempDir;

TEST_F(ReplaceFile, CreatesFoldersReplacesWholeAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "a" / "b" / "spool.json";
  ASSERT_TRUE(replace_file(target, "[1,2,3]").ok());
  EXPECT_EQ(slurp(target), "[1,2,3]");
  ASSERT_TRUE(replace_file(target, "[]").ok());
  EXPECT_EQ(slurp(target), "[]");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ReplaceFile, FailureKeepsTheOldFileAndReportsTheSystemError) {
  const fs::path target = dir_ / "spool.json";
  ASSERT_TRUE(replace_file(target, "old").ok());
  // A folder in the way of the rename makes the replacement fail.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "child");
  Status s = replace_file(blocked, "new");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("rename"), std::string::npos) << s.error();
  EXPECT_EQ(slurp(target), "old");
}

TEST(AppPaths, FollowsXdgDataHomeOnlyWhenAbsolute) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string saved_value = saved ? saved : "";
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(app_data_dir(), fs::path("/tmp/xdg-data/com.kelvane.tracker"));
  setenv("XDG_DATA_HOME", "relative/path", 1);
  setenv("HOME", "/home/member", 1);
  EXPECT_EQ(app_data_dir(), fs::path("/home/member/.local/share/com.kelvane.tracker"));
  if (saved) setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

// Folders another user made first, or that others can write, are refused and
// left untouched; only the member's own folders are used.
using PrivateFolder = TempDir;
TEST_F(PrivateFolder, RefusesFoldersThatAreNotTheMembersAlone) {
  constexpr uid_t kStranger = 64999;  // another, unprivileged account
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<fs::path(const fs::path&)> make;  // answers the folder to ask for
  };
  const std::vector<Case> cases = {
      {"made by another user", true,
       [&](const fs::path& base) {
         fs::create_directory(base / "app");
         EXPECT_EQ(chown((base / "app").c_str(), kStranger, kStranger), 0);
         return base / "app";
       }},
      {"ours but writable by everyone", false,
       [](const fs::path& base) {
         fs::create_directory(base / "app");
         chmod((base / "app").c_str(), 0777);
         return base / "app";
       }},
      {"writable by a group shared with others", true,
       [&](const fs::path& base) {
         fs::create_directory(base / "app");
         EXPECT_EQ(chown((base / "app").c_str(), geteuid(), kStranger), 0);
         chmod((base / "app").c_str(), 0770);
         return base / "app";
       }},
      {"a link to a folder of ours", false,
       [](const fs::path& base) {
         fs::create_directory(base / "real");
         fs::create_directory_symlink(base / "real", base / "app");
         return base / "app";
       }},
      {"below a folder everyone may write", false,
       [](const fs::path& base) {
         fs::create_directory(base / "shared");
         chmod((base / "shared").c_str(), 0777);
         return base / "shared" / "app";
       }},
      {"below a folder of another user", true,
       [&](const fs::path& base) {
         fs::create_directory(base / "theirs");
         EXPECT_EQ(chown((base / "theirs").c_str(), kStranger, kStranger), 0);
         return base / "theirs" / "app";
       }},
      {"relative (no home folder)", false, [](const fs::path&) { return fs::path(".local/share/app"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path base = dir_ / std::to_string(&c - cases.data());
    fs::create_directory(base);
    const fs::path dir = c.make(base);
    std::error_code ec;
    const auto before = fs::symlink_status(dir, ec).permissions();
    Status made = ensure_private_dir(dir);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().find("refusing to use the folder"), std::string::npos) << made.error();
    EXPECT_FALSE(fs::exists(dir / "spool.json"));
    EXPECT_EQ(fs::symlink_status(dir, ec).permissions(), before) << "it was changed";
  }
  EXPECT_FALSE(fs::exists(".local/share/app"));

  // What is the member's alone is used: a new folder, one older versions left
  // readable (made private), one below a sticky shared folder such as /tmp.
  fs::create_directory(dir_ / "old");
  chmod((dir_ / "old").c_str(), 0755);
  fs::create_directory(dir_ / "sticky");
  chmod((dir_ / "sticky").c_str(), 01777);
  for (const fs::path& ok : {dir_ / "new/a/b", dir_ / "old", dir_ / "sticky" / "app"}) {
    SCOPED_TRACE(ok.string());
    Status made = ensure_private_dir(ok);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(fs::status(ok).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(AppPaths, NoHomeFolderMeansNoFolderAtAllNeverTmp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs an account without a passwd entry (root only)";
  const pid_t child = fork();
  if (child == 0) {
    // An account with no passwd entry and no HOME.
    if (setgid(64998) != 0 || setuid(64998) != 0) _exit(2);
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CACHE_HOME");
    const bool relative = app_data_dir().is_relative() && app_cache_dir().is_relative();
    _exit(relative && !ensure_private_dir(app_data_dir()).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a path under /tmp or a usable folder";
}

// The lock is never taken through a link (which would create the file where
// its maker chose) nor waited on as a FIFO.
TEST_F(PrivateFolder, TheLockFileIsNeverALinkOrAFifo) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_symlink(elsewhere, dir_ / "link.lock");
  EXPECT_FALSE(FileLock::acquire(dir_ / "link.lock").ok());
  EXPECT_FALSE(fs::exists(elsewhere));
  ASSERT_EQ(mkfifo((dir_ / "fifo.lock").c_str(), 0600), 0);
  EXPECT_FALSE(FileLock::acquire(dir_ / "fifo.lock").ok());
  EXPECT_TRUE(FileLock::acquire(dir_ / "plain.lock").ok());
}
