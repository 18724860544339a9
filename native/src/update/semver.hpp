// Semantic versions (SemVer 2.0): parsing and precedence.
//
// The updater installs a release only when its version is greater than the
// running one, so the order must follow the standard exactly, pre-releases
// included: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta.2 < 1.0.0-rc.1 < 1.0.0.
// Build metadata is kept but never takes part in the order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace kelvane::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty for a release
  std::vector<std::string> build;  // build metadata identifiers

  std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]". A single leading "v" is accepted,
// as release manifests often carry tags ("v0.4.4"). The error text says what
// is wrong with the text.
Result<Version> parse_version(std::string_view text);

// Precedence order: build metadata ignored, a pre-release below its release,
// numeric identifiers compared as numbers and below alphanumeric ones.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace kelvane::update
