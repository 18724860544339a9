#include "lib/dispatcher.hpp"

#include <thread>

namespace kelvane {

std::string argument_error(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

void dispatch(const CommandTable& table, std::string_view name, const Json& args, const AppHandle& app,
              ReplyFn done) {
  const Command* command = table.find(name);
  if (command == nullptr) {
    done(make_error("command " + std::string(name) + " not found"));
    return;
  }
  static const Json kNoArgs = Json::object();
  auto bound = command->bind(args.is_object() ? args : kNoArgs, app);
  if (!bound) {
    done(std::move(bound).take_error());
    return;
  }
  if (command->mode == RunMode::Inline) {
    done(bound.value()());
    return;
  }
  std::thread([run = std::move(bound).value(), done = std::move(done)]() mutable { done(run()); }).detach();
}

}  // namespace kelvane
