// The minisign texts of a release: the public key and the signature, as the
// files themselves and as the base64 the configuration and the manifest
// carry them in, and the fields of the signature's trusted comment.
#include "fuzz_input.hpp"
#include "update/minisign.hpp"

using namespace kelvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kelvane::fuzz::as_text(data, size);
  (void)minisign::parse_public_key(text);
  (void)minisign::decode_public_key(text);
  (void)minisign::decode_signature(text);
  auto signature = minisign::parse_signature(text);
  if (signature) {
    (void)minisign::trusted_comment_field(signature->trusted_comment, "version");
    minisign::PublicKey key;
    key.key_id = signature->key_id;
    (void)minisign::verify(key, *signature, text);
  }
  (void)minisign::trusted_comment_field(text, "version");
  return 0;
}
