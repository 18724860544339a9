#include "spool/commands.hpp"

#include "spool/block.hpp"
#include "spool/spool.hpp"

namespace kelvane::spool {

void register_commands(CommandTable& table) {
  table.add<Block>("db_save_block", RunMode::Inline, {"block"},
                   [](const AppHandle& app, Block block) -> Reply {
                     if (Status s = save_block(app.data_dir, std::move(block)); !s)
                       return std::move(s).take_error();
                     return Json(nullptr);
                   });
  table.add<>("db_load_unsynced", RunMode::Inline, {}, [](const AppHandle& app) -> Reply {
    Result<std::vector<Block>> blocks = load_unsynced(app.data_dir);
    if (!blocks) return std::move(blocks).take_error();
    Json out = Json::array();
    for (const Block& b : *blocks) out.push_back(block_to_json(b));
    return out;
  });
  table.add<std::vector<std::string>>("db_mark_synced", RunMode::Inline, {"localIds"},
                                      [](const AppHandle& app, std::vector<std::string> ids) -> Reply {
                                        if (Status s = mark_synced(app.data_dir, ids); !s) {
                                          return std::move(s).take_error();
                                        }
                                        return Json(nullptr);
                                      });
  table.add<>("db_count_unsynced", RunMode::Inline, {}, [](const AppHandle& app) -> Reply {
    Result<std::int64_t> n = count_unsynced(app.data_dir);
    if (!n) return std::move(n).take_error();
    return Json(*n);
  });
}

}  // namespace kelvane::spool
