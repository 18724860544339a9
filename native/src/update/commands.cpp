#include "update/commands.hpp"

namespace kelvane::update {

void register_commands(CommandTable& /*table*/) {}

}  // namespace kelvane::update
