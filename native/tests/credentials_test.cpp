// The refresh-token rules that do not depend on the vault, against a fake
// store: the UTF-16 limit, absent entries, stored values that are not text.
// The real Secret Service is exercised in credentials_integration_test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "credentials/refresh_token.hpp"

using namespace kelvane;
using namespace kelvane::credentials;

namespace {

class FakeStore final : public SecretStore {
 public:
  std::optional<std::string> entry;
  int writes = 0;

  Status write(std::string_view secret) override {
    ++writes;
    entry = std::string(secret);
    return {};
  }
  Result<std::optional<std::string>> read() override { return entry; }
  Status erase() override {
    entry.reset();
    return {};
  }
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += unit;
  return out;
}

}  // namespace

TEST(RefreshToken, CountsUtf16UnitsNotBytes) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const std::vector<Case> cases = {
      {"", 0},     {"abc", 3},
      {"é", 1},  // 2 bytes
      {"€", 1},  // 3 bytes
      {"😀", 2},  // 4 bytes, a surrogate pair
      {"a😀b€", 5}, {std::string("a\0b", 3), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

TEST(RefreshToken, RefusesTokensOver1280Utf16UnitsBeforeWriting) {
  struct Case {
    const char* what;
    std::string token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"1280 ASCII", std::string(1280, 'a'), true},
      {"1281 ASCII", std::string(1281, 'a'), false},
      {"1278 ASCII and an emoji: 1280 units", std::string(1278, 'a') + "😀", true},
      {"1279 ASCII and an emoji: 1281 units", std::string(1279, 'a') + "😀", false},
      {"640 emoji: 1280 units in 2560 UTF-8 bytes", repeat("😀", 640), true},
      {"641 emoji", repeat("😀", 641), false},
      {"1280 euro signs: 3840 UTF-8 bytes but 1280 units", repeat("€", 1280), true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    FakeStore store;
    store.entry = "previous";
    Status s = save_refresh_token(store, c.token);
    EXPECT_EQ(s.ok(), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(store.entry, c.token) << c.what;
    } else {
      EXPECT_EQ(store.writes, 0) << c.what;
      EXPECT_EQ(store.entry, "previous") << c.what;
      EXPECT_EQ(s.error().find(c.token.substr(0, 16)), std::string::npos) << "token in the error text";
      EXPECT_NE(s.error().find("at most 2560"), std::string::npos) << s.error();
    }
  }
}

TEST(RefreshToken, LoadsNullWhenAbsentAndRefusesStoredBytesThatAreNotText) {
  FakeStore store;
  Result<std::optional<std::string>> none = load_refresh_token(store);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::string stored;
    bool text;
  };
  const std::vector<Case> cases = {
      {"plain", true},         {"tök€n😀", true},  {std::string("nul\0inside", 10), true},
      {"\xff\xfe", false},     {"ok\xc3", false},  // cut in the middle of a character
      {"\xed\xa0\x80", false},                     // a UTF-16 surrogate written as UTF-8
      {"\xc0\xaf", false},                         // overlong form
  };
  for (const Case& c : cases) {
    store.entry = c.stored;
    Result<std::optional<std::string>> r = load_refresh_token(store);
    EXPECT_EQ(r.ok(), c.text);
    if (r.ok()) {
      EXPECT_EQ(**r, c.stored);
    } else {
      EXPECT_EQ(r.error(), "the stored refresh token is not valid UTF-8 text");
    }
  }

  store.entry = "x";
  ASSERT_TRUE(clear_refresh_token(store).ok());
  ASSERT_TRUE(clear_refresh_token(store).ok());
  EXPECT_FALSE(load_refresh_token(store)->has_value());
}
