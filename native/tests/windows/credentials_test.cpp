// The refresh-token entry in the Credential Manager, through
// kelvane-invoke.exe: every save, load and clear in a process of its own, as
// the tracker's next launch would read it, and the entry itself read back
// with CredReadW.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <cstring>

#include "credentials/credential_manager_win32.hpp"
#include "lib/dispatcher.hpp"
#include "win_test_support.hpp"

namespace kelvane::credentials {
namespace {

using namespace wintest;

Outcome save(const std::string& token) { return invoke("save_refresh_token", Json{{"token", token}}.dump()); }

std::optional<std::string> load_ok() {
  Outcome run = invoke("load_refresh_token");
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  Json value = Json::parse(run.out);
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

bool entry_exists() {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(kCredentialTarget, CRED_TYPE_GENERIC, 0, &credential)) return false;
  CredFree(credential);
  return true;
}

class CredentialManager : public ::testing::Test {
 protected:
  void SetUp() override { CredDeleteW(kCredentialTarget, CRED_TYPE_GENERIC, 0); }
  void TearDown() override { CredDeleteW(kCredentialTarget, CRED_TYPE_GENERIC, 0); }
};

TEST_F(CredentialManager, NoEntryLoadsAndClearsAsNullAndCreatesNone) {
  EXPECT_EQ(load_ok(), std::nullopt);
  Outcome cleared = invoke("clear_refresh_token");
  EXPECT_EQ(cleared.exit_code, 0u) << cleared.err;
  EXPECT_EQ(cleared.out, "null");
  EXPECT_FALSE(entry_exists());
}

TEST_F(CredentialManager, TheNewestSaveWinsAndClearRemovesIt) {
  ASSERT_EQ(save("token-A").exit_code, 0u);
  Outcome saved = save("token-B");
  ASSERT_EQ(saved.exit_code, 0u) << saved.err;
  EXPECT_EQ(saved.out, "null");
  EXPECT_EQ(load_ok(), "token-B");
  EXPECT_EQ(invoke("clear_refresh_token").out, "null");
  EXPECT_EQ(load_ok(), std::nullopt);
  EXPECT_EQ(invoke("clear_refresh_token").out, "null");
}

TEST_F(CredentialManager, TheEntryHasTheNamesAndTheUtf16Blob) {
  const std::string token = "r\u00e9fresh \U0001F511 \u2014 token";
  ASSERT_EQ(save(token).exit_code, 0u);
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(CredReadW(kCredentialTarget, CRED_TYPE_GENERIC, 0, &c));
  EXPECT_EQ(c->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(std::wstring(c->TargetName), L"refresh_token.com.kelvane.tracker");
  EXPECT_EQ(std::wstring(c->UserName), L"refresh_token");
  EXPECT_EQ(c->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  const std::wstring units = win32::widen(token);
  ASSERT_EQ(c->CredentialBlobSize, units.size() * 2) << "UTF-16 code units, no terminator";
  EXPECT_EQ(std::memcmp(c->CredentialBlob, units.data(), units.size() * 2), 0);
  CredFree(c);
  EXPECT_EQ(load_ok(), token) << "non-ASCII, astral characters included, come back identical";
}

TEST_F(CredentialManager, TheLimitIs1280CodeUnitsAndALongerTokenLeavesNoSpentOne) {
  const std::string longest(1280, 't');
  ASSERT_EQ(save(longest).exit_code, 0u);
  EXPECT_EQ(load_ok(), longest);
  // 1279 ASCII + one astral character = 1281 code units.
  Outcome refused = save(std::string(1279, 't') + "\U0001F511");
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_NE(refused.err.find("at most 2560"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("tttt"), std::string::npos) << "the token is never in the error";
  // The backend has spent the old token by now: it must not be left behind.
  EXPECT_EQ(load_ok(), std::nullopt);
}

TEST_F(CredentialManager, AnOddLengthBlobFailsToLoadAndClearStillRemovesIt) {
  unsigned char blob[] = {'a', 0, 'b'};
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(kCredentialTarget);
  c.CredentialBlobSize = sizeof blob;
  c.CredentialBlob = blob;
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  c.UserName = const_cast<wchar_t*>(L"someone else");
  ASSERT_TRUE(CredWriteW(&c, 0));
  Outcome loaded = invoke("load_refresh_token");
  EXPECT_EQ(loaded.exit_code, 1u);
  EXPECT_NE(loaded.err.find("not UTF-16"), std::string::npos) << loaded.err;
  EXPECT_EQ(invoke("clear_refresh_token").exit_code, 0u);
  EXPECT_FALSE(entry_exists());
}

TEST_F(CredentialManager, AnUnpairedSurrogateFailsToLoad) {
  wchar_t units[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t*>(kCredentialTarget);
  c.CredentialBlobSize = sizeof units;
  c.CredentialBlob = reinterpret_cast<LPBYTE>(units);
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&c, 0));
  Outcome loaded = invoke("load_refresh_token");
  EXPECT_EQ(loaded.exit_code, 1u);
  EXPECT_NE(loaded.err.find("not valid UTF-16"), std::string::npos) << loaded.err;
}

}  // namespace
}  // namespace kelvane::credentials
