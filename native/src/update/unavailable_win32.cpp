// The two update commands of a Windows build whose updater (WinHTTP and the
// installer start) is not built yet: both reject, so the page shows its
// update-failed toast instead of waiting for an answer that never comes.
#include "update/commands.hpp"

namespace kelvane::update {

void register_commands(CommandTable& table) {
  static constexpr const char* kUnavailable = "updates are not available in this Windows build yet";
  table.add<>("update_available", RunMode::Background, {}, [](const AppHandle&) -> Reply { return make_error(kUnavailable); });
  table.add<>("run_update", RunMode::Background, {}, [](const AppHandle&) -> Reply { return make_error(kUnavailable); });
}

}  // namespace kelvane::update
