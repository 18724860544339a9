// A shot's meta.json as shots_pending reads it.
#include "fuzz_input.hpp"
#include "shots/shot_spool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelvane::shots::parse_shot_meta(kelvane::fuzz::as_text(data, size));
  return 0;
}
