#pragma once

#include "lib/dispatcher.hpp"

namespace kelvane::spool {

// Adds this module's bridge commands to the table.
void register_commands(CommandTable& table);

}  // namespace kelvane::spool
