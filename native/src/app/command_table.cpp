#include "credentials/commands.hpp"
#include "input/commands.hpp"
#include "lib/dispatcher.hpp"
#include "shots/commands.hpp"
#include "spool/commands.hpp"
#include "update/commands.hpp"

namespace kelvane {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    input::register_commands(t);
    spool::register_commands(t);
    shots::register_commands(t);
    credentials::register_commands(t);
    update::register_commands(t);
    return t;
  }();
  return table;
}

}  // namespace kelvane
