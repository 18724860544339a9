// A call message from the page: the message itself, then the decoding of
// its arguments for the command it names. Decoding only: the bound command
// is never run, so the fuzzer touches no file, vault or screen.
#include "fuzz_input.hpp"
#include "lib/dispatcher.hpp"
#include "app/call.hpp"

using namespace kelvane;

namespace {
// The launch key the seed messages carry.
const std::string kKey(64, '0');
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = shell::parse_call(fuzz::as_text(data, size), kKey);
  if (!call) return 0;
  if (call->kind == shell::Call::Kind::Operation) {
    if (shell::find_operation(call->name) == shell::Operation::SetPosition) (void)shell::decode_position(call->args);
    return 0;
  }
  const Command* command = command_table().find(call->name);
  if (command == nullptr) return 0;
  const Json& args = call->args.is_object() ? call->args : Json::object();
  (void)command->bind(args, AppHandle{});
  (void)shell::reply_text(args);
  return 0;
}
