#include "update/commands.hpp"

#include "update/update.hpp"

namespace kelvane::update {

void register_commands(CommandTable& table) {
  // Both run on worker threads: a download must never stall the window.
  table.add<>("update_available", RunMode::Background, {},
              [](const AppHandle&) -> Reply { return update_available(build_updater_config()); });
  table.add<>("run_update", RunMode::Background, {},
              [](const AppHandle& app) -> Reply { return run_update(build_updater_config(), app); });
}

}  // namespace kelvane::update
