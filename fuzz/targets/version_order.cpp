// Versions and their order: two versions, one per line. The order must be a
// real one (antisymmetric, and equal only to itself as text).
#include "fuzz_input.hpp"
#include "update/semver.hpp"

using namespace kelvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, second] = kelvane::fuzz::split_line(kelvane::fuzz::as_text(data, size));
  auto a = parse_version(first);
  auto b = parse_version(second);
  if (!a || !b) return 0;
  const auto ab = compare_versions(*a, *b);
  const auto ba = compare_versions(*b, *a);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) kelvane::fuzz::fail("the order is not antisymmetric");
  if (compare_versions(*a, *a) != 0) kelvane::fuzz::fail("a version is not equal to itself");
  auto round = parse_version(a->to_string());
  if (!round || compare_versions(*round, *a) != 0) kelvane::fuzz::fail("a version does not read back");
  return 0;
}
