#include "input/commands.hpp"

#include "input/counters.hpp"
#include "input/device.hpp"
#include "input/foreground.hpp"

namespace kelvane::input {

void register_commands(CommandTable& table) {
  table.add<>("poll_input", RunMode::Inline, {}, [](const AppHandle&) -> Reply {
    CounterValues v = process_counters().read();
    return Json{{"mouse", v.mouse}, {"key", v.key}, {"any", v.any}};
  });
  table.add<>("active_app", RunMode::Inline, {}, [](const AppHandle&) -> Reply {
    std::optional<std::string> name = active_app();
    return name ? Json(*name) : Json(nullptr);
  });
  table.add<>("device_info", RunMode::Inline, {}, [](const AppHandle&) -> Reply {
    DeviceInfo info = device_info();
    return Json{{"name", info.name}, {"os", info.os}, {"arch", info.arch}};
  });
}

}  // namespace kelvane::input
