#include "spool/spool.hpp"

#include <algorithm>
#include <mutex>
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

// What this process wrote last: the file's text and where each record lies
// in it. A save that reads back exactly these bytes skips parsing them and
// writing their records anew (most of a save's work on a long backlog): the
// text was written from those records, so it is their compact form already.
// Another writer's file, even one meaning the same records, does not match
// and takes the full way. Costs one copy of the file's text in memory.
struct Record {
  std::size_t begin = 0;
  std::size_t size = 0;
  std::string local_id;
  bool synced = false;
};
struct Layout {
  std::filesystem::path path;
  std::string text;
  std::vector<Record> records;
};
std::mutex g_last_mutex;
Layout g_last;

// One record's compact text and what the cap on synced records needs.
struct Piece {
  std::string_view text;
  const std::string* local_id;
  bool synced;
};

// Replaces the file with these records, leaving out the oldest synced ones
// beyond kSyncedKept, and remembers what it wrote.
Status write_pieces(const std::filesystem::path& path, const std::vector<Piece>& pieces) {
  std::size_t synced = 0;
  std::size_t size = 2;
  for (const Piece& p : pieces) {
    synced += p.synced ? 1 : 0;
    size += p.text.size() + 1;
  }
  // The oldest synced records are the ones before the newest kSyncedKept.
  std::size_t leave_out = synced > kSyncedKept ? synced - kSyncedKept : 0;

  Layout written{path, {}, {}};
  written.text.reserve(size);
  written.records.reserve(pieces.size());
  written.text += '[';
  for (const Piece& p : pieces) {
    if (p.synced && leave_out > 0) {
      --leave_out;
      continue;
    }
    if (!written.records.empty()) written.text += ',';
    written.records.push_back({written.text.size(), p.text.size(), *p.local_id, p.synced});
    written.text += p.text;
  }
  written.text += ']';
  Status replaced = replace_file(path, written.text);
  std::lock_guard last(g_last_mutex);
  g_last = replaced ? std::move(written) : Layout{};
  return replaced;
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
  std::string texts;
  texts.reserve(blocks.size() * 768);
  std::vector<std::size_t> ends;
  ends.reserve(blocks.size());
  for (const Block& b : blocks) {
    append_block_text(texts, b);
    ends.push_back(texts.size());
  }
  std::vector<Piece> pieces;
  pieces.reserve(blocks.size());
  std::size_t begin = 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    pieces.push_back(
        {std::string_view(texts).substr(begin, ends[k] - begin), &blocks[k].local_id, blocks[k].synced});
    begin = ends[k];
  }
  return write_pieces(*path, pieces);
}

namespace {

// Runs `change` on the records and writes the result, holding the spool's
// lock across the read, the change and the write, and sweeping the
// temporaries a writer that died left behind. `known` may do the whole
// change on the text this process wrote last and answer its status instead.
template <class Known, class Change>
Status update_spool(const std::filesystem::path& data_dir, Known known, Change change) {
  Result<std::filesystem::path> path = spool_path(data_dir);
  if (!path) return std::move(path).take_error();
  Result<FileLock> lock = FileLock::acquire(data_dir / kLockName);
  if (!lock) return std::move(lock).take_error();
  remove_stale_temporaries(*path);
  Result<std::optional<std::string>> text = read_file_if_exists(*path);
  if (!text) return std::move(text).take_error();
  if (text->has_value()) {
    std::unique_lock last(g_last_mutex);
    if (g_last.path == *path && g_last.text == **text) {
      Layout layout = std::move(g_last);
      g_last = {};
      last.unlock();
      if (std::optional<Status> done = known(*path, layout)) return std::move(*done);
    }
  }
  std::vector<Block> blocks;
  if (text->has_value()) {
    Result<std::vector<Block>> parsed = parse_spool_text(**text);
    if (!parsed) return std::move(parsed).take_error();
    blocks = std::move(*parsed);
  }
  change(blocks);
  return write_spool(data_dir, blocks);
}

}  // namespace

Status save_block(const std::filesystem::path& data_dir, Block block) {
  return update_spool(
      data_dir,
      [&](const std::filesystem::path& path, const Layout& layout) -> std::optional<Status> {
        // The records are already in their compact form: the new file is
        // their bytes and the new block's.
        std::string added;
        append_block_text(added, block);
        std::vector<Piece> pieces;
        pieces.reserve(layout.records.size() + 1);
        for (const Record& r : layout.records) {
          if (r.local_id == block.local_id) continue;
          pieces.push_back({std::string_view(layout.text).substr(r.begin, r.size), &r.local_id, r.synced});
        }
        pieces.push_back({added, &block.local_id, block.synced});
        return write_pieces(path, pieces);
      },
      [&](std::vector<Block>& blocks) {
        std::erase_if(blocks, [&](const Block& b) { return b.local_id == block.local_id; });
        blocks.push_back(std::move(block));
      });
}

Status mark_synced(const std::filesystem::path& data_dir, const std::vector<std::string>& local_ids) {
  const std::unordered_set<std::string_view> ids(local_ids.begin(), local_ids.end());
  return update_spool(
      data_dir, [](const std::filesystem::path&, const Layout&) { return std::optional<Status>(); },
      [&](std::vector<Block>& blocks) {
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
