// The release manifest as the update check reads it, and the choice of the
// installer entry for this build.
#include "fuzz_input.hpp"
#include "update/manifest.hpp"

using namespace kelvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = parse_manifest(kelvane::fuzz::as_text(data, size));
  if (!manifest) return 0;
  (void)pick_entry(*manifest, target_keys({"linux", "x86_64", "makeself"}));
  return 0;
}
