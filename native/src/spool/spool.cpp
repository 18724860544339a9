#include "spool/spool.hpp"

#include <algorithm>
#include <unordered_set>

#include "lib/file_replace.hpp"
#include "spool/spool_json.hpp"

namespace kelvane::spool {
namespace {

constexpr const char* kFileName = "spool.json";
// Every writer of spool.json, in any process, holds this file's lock from
// its read to its rename.
constexpr const char* kLockName = ".spool.lock";

// The spool's file, after making sure its folder exists and is the member's
// alone.
Result<std::filesystem::path> spool_path(const std::filesystem::path& data_dir) {
  if (Status made = ensure_private_dir(data_dir); !made) return std::move(made).take_error();
  return data_dir / kFileName;
}

// Runs `change` on the records and writes the result, holding the spool's
// lock across the read, the change and the write, and sweeping the
// temporaries a writer that died left behind.
template <class Change>
Status update_spool(const std::filesystem::path& data_dir, Change change) {
  Result<std::filesystem::path> path = spool_path(data_dir);
  if (!path) return std::move(path).take_error();
  Result<FileLock> lock = FileLock::acquire(data_dir / kLockName);
  if (!lock) return std::move(lock).take_error();
  remove_stale_temporaries(*path);
  Result<std::vector<Block>> blocks = read_spool(data_dir);
  if (!blocks) return std::move(blocks).take_error();
  change(*blocks);
  return write_spool(data_dir, *blocks);
}

}  // namespace

Result<std::vector<Block>> read_spool(const std::filesystem::path& data_dir) {
  Result<std::filesystem::path> path = spool_path(data_dir);
  if (!path) return std::move(path).take_error();
  Result<std::optional<std::string>> text = read_file_if_exists(*path);
  if (!text) return std::move(text).take_error();
  if (!text->has_value()) return std::vector<Block>{};
  return parse_spool_text(**text);
}

Status write_spool(const std::filesystem::path& data_dir, const std::vector<Block>& blocks) {
  Result<std::filesystem::path> path = spool_path(data_dir);
  if (!path) return std::move(path).take_error();

  std::size_t synced = 0;
  for (const Block& b : blocks) synced += b.synced ? 1 : 0;
  // The oldest synced records are the ones before the newest kSyncedKept.
  std::size_t leave_out = synced > kSyncedKept ? synced - kSyncedKept : 0;

  std::string text;
  text.reserve(blocks.size() * 768 + 2);
  text += '[';
  bool first = true;
  for (const Block& b : blocks) {
    if (b.synced && leave_out > 0) {
      --leave_out;
      continue;
    }
    if (!first) text += ',';
    first = false;
    append_block_text(text, b);
  }
  text += ']';
  return replace_file(*path, text);
}

Status save_block(const std::filesystem::path& data_dir, Block block) {
  return update_spool(data_dir, [&](std::vector<Block>& blocks) {
    std::erase_if(blocks, [&](const Block& b) { return b.local_id == block.local_id; });
    blocks.push_back(std::move(block));
  });
}

Status mark_synced(const std::filesystem::path& data_dir, const std::vector<std::string>& local_ids) {
  const std::unordered_set<std::string_view> ids(local_ids.begin(), local_ids.end());
  return update_spool(data_dir, [&](std::vector<Block>& blocks) {
    for (Block& b : blocks) {
      if (ids.contains(b.local_id)) b.synced = true;
    }
  });
}

Result<std::vector<Block>> load_unsynced(const std::filesystem::path& data_dir) {
  Result<std::vector<Block>> blocks = read_spool(data_dir);
  if (!blocks) return blocks;
  std::erase_if(*blocks, [](const Block& b) { return b.synced; });
  return blocks;
}

Result<std::int64_t> count_unsynced(const std::filesystem::path& data_dir) {
  Result<std::vector<Block>> blocks = read_spool(data_dir);
  if (!blocks) return std::move(blocks).take_error();
  return static_cast<std::int64_t>(
      std::count_if(blocks->begin(), blocks->end(), [](const Block& b) { return !b.synced; }));
}

}  // namespace kelvane::spool
