// The tracker's command line.
#pragma once

namespace kelvane::shell {

// The command line. Unknown arguments are ignored: the program takes none of
// its own, and a second launch only hands over to the first.
struct Options {
  bool automation = false;
};
Options parse_options(int argc, const char* const* argv);

}  // namespace kelvane::shell
