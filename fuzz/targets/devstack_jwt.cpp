// devstack's reading of bearer tokens. Odd first byte: the input is the
// token itself. Even: the input is a payload, signed with devstack's secret,
// so the reader gets past the signature to the payload's JSON.
#include "auth/jwt.hpp"
#include "fuzz_input.hpp"

using namespace devstack;

namespace {
const std::string kSecret = "fuzz-secret-fuzz-secret-fuzz-secret";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = kelvane::fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    (void)verify_jwt(text, kSecret);
    return 0;
  }
  const std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(text);
  const std::string token = input + "." + base64url(hmac_sha256(kSecret, input));
  auto payload = verify_jwt(token, kSecret);
  if (payload && !payload->is_object()) kelvane::fuzz::fail("a token's payload that is not an object passed");
  return 0;
}
