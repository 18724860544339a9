// The release manifest served at the update endpoint, and the choice of the
// installer entry for the running build.
//
// A manifest names a `version`, optional `notes` and `pub_date`, and either
// one installer for every target (top-level `url` + `signature`) or one per
// target key under `platforms`. Target keys are "{os}-{arch}-{installer kind}"
// first, then "{os}-{arch}", so a server can offer a kind-specific installer
// and a generic one side by side.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "update/semver.hpp"

namespace kelvane::update {

// What this build is, as the manifest's platform keys name it.
struct Target {
  std::string os;              // "linux", "windows"
  std::string arch;            // "x86_64", "aarch64"
  std::string installer_kind;  // "makeself", "nsis"; empty when not known
};

// The keys to look up in `platforms`, most specific first.
std::vector<std::string> target_keys(const Target& target);

struct ReleaseEntry {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct Manifest {
  Version version;
  std::string version_text;  // as the manifest wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<ReleaseEntry> top_level;  // top-level `url` + `signature`
  std::map<std::string, ReleaseEntry> platforms;
};

// Parses a manifest body strictly. The error text is the parser's message
// ("missing field `version`", "invalid type: integer `5`, expected a string",
// a JSON syntax error with its position), without any prefix.
Result<Manifest> parse_manifest(std::string_view body);

// The top-level entry when the manifest has one, else the first of `keys`
// present in `platforms`. None: the message naming the fallback keys.
Result<ReleaseEntry> pick_entry(const Manifest& manifest, const std::vector<std::string>& keys);

}  // namespace kelvane::update
