#pragma once

#include "lib/dispatcher.hpp"

namespace kelvane::shots {

// Adds this module's bridge commands to the table.
void register_commands(CommandTable& table);

}  // namespace kelvane::shots
