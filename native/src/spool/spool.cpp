#include "spool/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "lib/file_replace.hpp"
#include "spool/spool_json.hpp"

namespace kelvane::spool {
namespace {

constexpr const char* kFileName = "spool.json";

Error errno_error(const char* what, const std::filesystem::path& path) {
  return make_error(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

// The spool's file, after making sure its folder exists.
Result<std::filesystem::path> spool_path(const std::filesystem::path& data_dir) {
  if (Status made = ensure_dir(data_dir); !made) return std::move(made).take_error();
  return data_dir / kFileName;
}

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return errno_error("open", path);
  }
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errno_error("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::vector<Block>> read_spool(const std::filesystem::path& data_dir) {
  Result<std::filesystem::path> path = spool_path(data_dir);
  if (!path) return std::move(path).take_error();
  Result<std::optional<std::string>> text = read_file(*path);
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
  Result<std::vector<Block>> blocks = read_spool(data_dir);
  if (!blocks) return std::move(blocks).take_error();
  std::erase_if(*blocks, [&](const Block& b) { return b.local_id == block.local_id; });
  blocks->push_back(std::move(block));
  return write_spool(data_dir, *blocks);
}

Status mark_synced(const std::filesystem::path& data_dir, const std::vector<std::string>& local_ids) {
  Result<std::vector<Block>> blocks = read_spool(data_dir);
  if (!blocks) return std::move(blocks).take_error();
  const std::unordered_set<std::string_view> ids(local_ids.begin(), local_ids.end());
  for (Block& b : *blocks) {
    if (ids.contains(b.local_id)) b.synced = true;
  }
  return write_spool(data_dir, *blocks);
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
