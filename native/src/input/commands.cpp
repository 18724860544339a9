#include "input/commands.hpp"

namespace kelvane::input {

void register_commands(CommandTable& /*table*/) {}

}  // namespace kelvane::input
