// spool.json as the spool reads it: never a crash, and whatever it accepts
// is written back as text that reads as the very same blocks.
#include "fuzz_input.hpp"
#include "spool/spool_json.hpp"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blocks = spool::parse_spool_text(fuzz::as_text(data, size));
  if (!blocks) return 0;
  std::string text = "[";
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    if (i > 0) text += ',';
    spool::append_block_text(text, (*blocks)[i]);
  }
  text += ']';
  auto again = spool::parse_spool_text(text);
  if (!again) fuzz::fail("the spool's own text does not read back");
  std::string text_again = "[";
  for (std::size_t i = 0; i < again->size(); ++i) {
    if (i > 0) text_again += ',';
    spool::append_block_text(text_again, (*again)[i]);
  }
  text_again += ']';
  if (text_again != text) fuzz::fail("the spool's own text reads back as other blocks");
  return 0;
}
