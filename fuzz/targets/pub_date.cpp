// A manifest's `pub_date`: the input is the date's text, inside an
// otherwise valid manifest, so every run reaches the date's own reader.
#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string date(kelvane::fuzz::as_text(data, size));
  const std::string quoted = nlohmann::json(date).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto manifest = kelvane::update::parse_manifest(R"({"version":"9.9.9","pub_date":)" + quoted +
                                                  R"(,"url":"u","signature":"s"})");
  if (manifest && manifest->pub_date != date) kelvane::fuzz::fail("an accepted pub_date changed");
  return 0;
}
