// The refresh-token rules that do not depend on the vault, against a fake
// store: tokens of any length, absent entries, stored values that are not text.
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

// The backend's token is spent once it is rotated: one the vault turned away
// would leave the spent one for the next launch.
TEST(RefreshToken, StoresWhateverTokenTheBackendIssuesWhole) {
  struct Case {
    const char* what;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"1281 ASCII: past the Windows vault's 2560 bytes", std::string(1281, 'a')},
      {"641 emoji", repeat("😀", 641)},
      {"a 100 KB token", std::string(100 * 1024, 't')},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    FakeStore store;
    store.entry = "spent";
    Status s = save_refresh_token(store, c.token);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error();
    EXPECT_EQ(store.entry, c.token) << c.what;
    EXPECT_EQ(**load_refresh_token(store), c.token) << c.what;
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
