#include "credentials/commands.hpp"

#include "credentials/refresh_token.hpp"

namespace kelvane::credentials {
void register_commands(CommandTable& table) {
  table.add<std::string>("save_refresh_token", RunMode::Inline, {"token"},
                         [](const AppHandle&, std::string token) -> Reply {
                           Status saved = save_refresh_token(platform_store(), token);
                           wipe(token);
                           return to_reply(std::move(saved));
                         });
  table.add<>("load_refresh_token", RunMode::Inline, {}, [](const AppHandle&) -> Reply {
    Result<std::optional<std::string>> token = load_refresh_token(platform_store());
    if (!token) return std::move(token).take_error();
    if (!token->has_value()) return Json(nullptr);
    Json out = **token;
    wipe(**token);
    return out;
  });
  table.add<>("clear_refresh_token", RunMode::Inline, {},
              [](const AppHandle&) -> Reply { return to_reply(clear_refresh_token(platform_store())); });
}

}  // namespace kelvane::credentials
