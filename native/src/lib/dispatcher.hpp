// The command bridge's dispatcher: one table from command name to handler.
//
// A call is a name plus one JSON object of named arguments. The dispatcher
// matches the name exactly, decodes the arguments in the order of the
// handler's parameters, and only when every argument decoded runs the handler:
// inline commands on the calling (UI) thread, one at a time, in arrival order;
// background commands on a worker thread. A bad call never runs anything, so
// no file, credential or counter is touched by it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/json_args.hpp"
#include "lib/result.hpp"

namespace kelvane {

// What the bridge supplies to commands that need the application: never read
// from the page's arguments.
struct AppHandle {
  std::filesystem::path data_dir;         // per-user application data folder
  std::filesystem::path executable;       // this program's file
  std::vector<std::string> args;          // this process's arguments, without argv[0]
  std::function<void(int)> exit_process;  // ends the process (update install)
};

using Reply = Result<Json>;
using ReplyFn = std::function<void(Reply)>;

enum class RunMode { Inline, Background };

struct Command {
  RunMode mode = RunMode::Inline;
  // Decodes the arguments; on success answers the bound call to run.
  std::function<Result<std::function<Reply()>>(const Json& args, const AppHandle& app)> bind;
};

// A module's result as the bridge's reply: the error text unchanged, or the
// value as JSON (null for a Status). With `convert`, the value goes through
// it first (a list of records to a JSON array, say).
inline Reply to_reply(Status status) {
  if (!status) return std::move(status).take_error();
  return Json(nullptr);
}
template <class T>
Reply to_reply(Result<T> result) {
  if (!result) return std::move(result).take_error();
  return Json(std::move(result).value());
}
template <class T, class Convert>
Reply to_reply(Result<T> result, Convert convert) {
  if (!result) return std::move(result).take_error();
  return Json(convert(std::move(result).value()));
}

// Text of the bridge's argument error.
std::string argument_error(std::string_view key, std::string_view command, std::string_view message);

namespace detail {
template <class T>
Result<T> decode_arg(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) {
    return make_error(argument_error(
        key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  Result<T> decoded = ArgDecoder<T>::decode(*it);
  if (!decoded) return make_error(argument_error(key, command, decoded.error()));
  return decoded;
}
}  // namespace detail

class CommandTable {
 public:
  // Registers `name` with a handler `Reply fn(const AppHandle&, Args...)`;
  // `keys` are the argument keys as the page writes them, in parameter order.
  template <class... Args, class Fn>
  void add(std::string name, RunMode mode, std::array<const char*, sizeof...(Args)> keys, Fn fn) {
    std::string command = name;
    Command entry;
    entry.mode = mode;
    entry.bind = [command, keys, fn](const Json& args,
                                     const AppHandle& app) -> Result<std::function<Reply()>> {
      return bind_args<Args...>(command, keys, fn, args, app, std::index_sequence_for<Args...>{});
    };
    commands_[std::move(name)] = std::move(entry);
  }

  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  template <class... Args, class Fn, std::size_t... I>
  static Result<std::function<Reply()>> bind_args(const std::string& command,
                                                  const std::array<const char*, sizeof...(Args)>& keys,
                                                  const Fn& fn, const Json& args, const AppHandle& app,
                                                  std::index_sequence<I...>) {
    std::tuple<std::optional<Args>...> values;
    std::string failure;
    // Decode in parameter order and stop at the first failure.
    bool ok = true;
    (
        [&] {
          if (!ok) return;
          auto r = detail::decode_arg<Args>(args, command, keys[I]);
          if (!r) {
            ok = false;
            failure = r.error();
            return;
          }
          std::get<I>(values).emplace(std::move(r).value());
        }(),
        ...);
    if (!ok) return make_error(std::move(failure));
    const AppHandle* handle = &app;
    return std::function<Reply()>([fn, handle, values = std::move(values)]() mutable -> Reply {
      return fn(*handle, std::move(*std::get<I>(values))...);
    });
  }

  std::map<std::string, Command, std::less<>> commands_;
};

// Every command of the program, registered by the modules that implement them.
const CommandTable& command_table();

// Runs one call. `done` is called exactly once: at once for inline commands and
// failed calls, from a worker thread for background commands (the caller
// brings it back to its own thread when it must). `args` that is not an object
// is treated as an object without keys.
void dispatch(const CommandTable& table, std::string_view name, const Json& args, const AppHandle& app,
              ReplyFn done);

}  // namespace kelvane
