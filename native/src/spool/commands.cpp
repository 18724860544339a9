#include "spool/commands.hpp"

namespace kelvane::spool {

void register_commands(CommandTable& /*table*/) {}

}  // namespace kelvane::spool
