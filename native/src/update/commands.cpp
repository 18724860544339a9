#include "update/commands.hpp"

#include "lib/json_args.hpp"
#include "update/install_gate.hpp"
#include "update/update.hpp"

namespace kelvane::update {

void register_commands(CommandTable& table) {
  // Both run on worker threads: a download must never stall the window.
  table.add<>("update_available", RunMode::Background, {},
              [](const AppHandle&) -> Reply { return update_available(build_updater_config()); });
  table.add<>("run_update", RunMode::Background, {},
              [](const AppHandle& app) -> Reply { return run_update(build_updater_config(), app); });
  // Inline, so it is ordered with the page's other calls: once it has
  // answered {"hold": true}, no installer starts until {"hold": false}.
  table.add<Json>("update_hold", RunMode::Inline, {"hold"}, [](const AppHandle&, const Json& hold) -> Reply {
    if (!hold.is_boolean()) return make_error(invalid_type_message(hold, "a boolean"));
    install_gate().hold(hold.get<bool>());
    return Json(nullptr);
  });
}

}  // namespace kelvane::update
