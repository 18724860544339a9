// The Windows ground floor: the application-data folder, whole-file
// replacement with MoveFileExW, the lock every spool writer takes, and text
// at the UTF-16 border.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "lib/file_replace.hpp"
#include "lib/utf8.hpp"
#include "win_test_support.hpp"

namespace kelvane {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / (L"kelvane-lib-" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::wstring> names() const {
    std::vector<std::wstring> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().wstring());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::filesystem::path dir_;
};

TEST(AppPaths, TheDataFolderIsTheRoamingKnownFolderWithTheAppId) {
  PWSTR roaming = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
  const std::filesystem::path want = std::filesystem::path(roaming) / L"com.kelvane.tracker";
  CoTaskMemFree(roaming);
  EXPECT_EQ(app_data_dir(), want);
}

TEST_F(TempDir, ReplaceCreatesThenReplacesWholeAndLeavesNoTemporary) {
  const auto target = dir_ / L"nested" / L"sp\u00f6ol.json";
  ASSERT_TRUE(replace_file(target, "first, longer content").ok());
  ASSERT_TRUE(replace_file(target, std::string("[]\0x", 4)).ok());
  Result<std::string> text = read_whole_file(target);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, std::string("[]\0x", 4));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), target.filename());
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(TempDir, AReplaceBlockedByAnotherHolderFailsAndKeepsTheOldFile) {
  const auto target = dir_ / L"spool.json";
  ASSERT_TRUE(replace_file(target, "old").ok());
  // Another program holding the file without sharing delete (what our own
  // readers never do) makes the rename fail: 5 on Windows and under wine.
  HANDLE holder = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  Status replaced = replace_file(target, "new");
  CloseHandle(holder);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().rfind("rename ", 0), 0u) << replaced.error();
  EXPECT_NE(replaced.error().find("spool.json"), std::string::npos) << replaced.error();
  EXPECT_EQ(*read_whole_file(target), "old");
  EXPECT_EQ(names(), std::vector<std::wstring>{L"spool.json"}) << "the temporary is removed";
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Windows replaces a file that is open with FILE_SHARE_DELETE; wine 8
// refuses the rename (5) as long as any handle is open, so this holds on
// Windows only.
TEST_F(TempDir, OurReaderNeverBlocksAWriter) {
  if (under_wine()) GTEST_SKIP() << "wine refuses to rename over an open file whatever its sharing";
  const auto target = dir_ / L"spool.json";
  ASSERT_TRUE(replace_file(target, "old").ok());
  HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(replace_file(target, "new").ok());
  CloseHandle(reader);
  EXPECT_EQ(*read_whole_file(target), "new");
}

TEST_F(TempDir, MissingFilesAreEmptyStatesOrNamedErrors) {
  Result<std::optional<std::string>> missing = read_file_if_exists(dir_ / L"none.json");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  Result<std::string> whole = read_whole_file(dir_ / L"none.json");
  ASSERT_FALSE(whole.ok());
  EXPECT_NE(whole.error().find("none.json"), std::string::npos) << whole.error();
  EXPECT_NE(whole.error().find("(2)"), std::string::npos) << whole.error();
}

TEST_F(TempDir, AFileInThePathOfAFolderIsAnError) {
  ASSERT_TRUE(replace_file(dir_ / L"taken", "x").ok());
  Status made = ensure_dir(dir_ / L"taken" / L"sub");
  EXPECT_FALSE(made.ok());
}

TEST_F(TempDir, TheLockExcludesASecondHolderUntilReleased) {
  ASSERT_TRUE(ensure_dir(dir_).ok());
  const auto path = dir_ / L".spool.lock";
  std::optional<Result<FileLock>> first(FileLock::acquire(path));
  ASSERT_TRUE(first->ok());
  std::atomic<bool> second_held{false};
  std::thread other([&] {
    Result<FileLock> second = FileLock::acquire(path);
    EXPECT_TRUE(second.ok());
    second_held = true;
  });
  Sleep(200);
  EXPECT_FALSE(second_held.load()) << "a second writer waits";
  first.reset();
  other.join();
  EXPECT_TRUE(second_held.load());
}

TEST_F(TempDir, StaleTemporariesOfTheTargetAloneAreSwept) {
  ASSERT_TRUE(replace_file(dir_ / L"spool.json", "[]").ok());
  for (const wchar_t* name : {L".spool.json.AbC123", L".spool.json.toolongname", L".other.json.AbC123"}) {
    ASSERT_TRUE(replace_file(dir_ / name, "x").ok());
  }
  remove_stale_temporaries(dir_ / L"spool.json");
  EXPECT_EQ(names(), (std::vector<std::wstring>{L".other.json.AbC123", L".spool.json.toolongname", L"spool.json"}));
}

TEST(Win32Text, RoundTripsAndRefusesUnpairedSurrogates) {
  const std::string text = "caf\u00e9 \U0001F511 \u2014";
  EXPECT_EQ(win32::narrow(win32::widen(text)), text);
  EXPECT_EQ(win32::narrow(std::wstring{L'a', static_cast<wchar_t>(0xDC00)}), std::nullopt);
  EXPECT_EQ(win32::narrow(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(win32::error_text(ERROR_FILE_NOT_FOUND).find("(2)") != std::string::npos, true);
}

TEST(Utf8, ValidityFollowsRfc3629) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},          {std::string("a\0b", 3), true}, {"\xC3\xA9", true},          {"\xF0\x9F\x94\x91", true},
      {"\xC0\xAF", false}, {"\xE0\x80\xAF", false},        {"\xED\xA0\x80", false},      {"\xF4\x90\x80\x80", false},
      {"\xC3", false},     {"\x80", false},                {"\xEF\xBF\xBF", true},       {"\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace kelvane
