#include "app/options.hpp"

#include <string_view>

namespace kelvane::shell {

Options parse_options(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return options;
}

}  // namespace kelvane::shell
