#include "credentials/commands.hpp"

namespace kelvane::credentials {

void register_commands(CommandTable& /*table*/) {}

}  // namespace kelvane::credentials
