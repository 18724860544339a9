// Small text helpers shared by the SQL builders and the error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace devstack {

// "a, b, c": the parts with `separator` between them.
inline std::string join(const std::vector<std::string>& parts, std::string_view separator = ", ") {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace devstack
