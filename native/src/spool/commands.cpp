#include "spool/commands.hpp"

#include "spool/block.hpp"
#include "spool/spool.hpp"

namespace kelvane::spool {

void register_commands(CommandTable& table) {
  table.add<Block>("db_save_block", RunMode::Inline, {"block"},
                   [](const AppHandle& app, Block block) -> Reply {
                     return to_reply(save_block(app.data_dir, std::move(block)));
                   });
  table.add<>("db_load_unsynced", RunMode::Inline, {}, [](const AppHandle& app) -> Reply {
    return to_reply(load_unsynced(app.data_dir), [](const std::vector<Block>& blocks) {
      Json out = Json::array();
      for (const Block& b : blocks) out.push_back(block_to_json(b));
      return out;
    });
  });
  table.add<std::vector<std::string>>("db_mark_synced", RunMode::Inline, {"localIds"},
                                      [](const AppHandle& app, std::vector<std::string> ids) -> Reply {
                                        return to_reply(mark_synced(app.data_dir, ids));
                                      });
  table.add<>("db_count_unsynced", RunMode::Inline, {},
              [](const AppHandle& app) -> Reply { return to_reply(count_unsynced(app.data_dir)); });
}

}  // namespace kelvane::spool
