#include <gtest/gtest.h>

#include <cstdlib>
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
