// The block spool: every finished block, kept on disk in one file,
// "spool.json" in the application data folder, until the backend has
// confirmed it.
//
// The spool stores `Block` records as the page gives them, flags them synced
// when told, lists and counts the unsynced ones and keeps at most the 300
// newest synced ones; it never removes an unsynced record. Every operation
// reads the whole file and every change rewrites it whole, so there is no
// index to fall out of step with the records. The one shortcut: a save that
// finds the file byte for byte as this process last wrote it takes the
// records' text from that write instead of parsing and writing them anew.
//
// What survives a crash: the file is only ever replaced, never written in
// place. The new text goes to a temporary file in the same folder, which is
// flushed to disk and then renamed over spool.json, and the folder is flushed
// after the rename. A crash or power cut at any instant therefore leaves
// either the complete old file or the complete new one; a save that returned
// is on disk. A file that does not parse is never overwritten: every
// operation fails with the same parser message until someone looks at it.
//
// Two writers: a save or a mark holds a lock shared by all of the member's
// processes (".spool.lock" beside the file) from its read to its rename, so
// the tracker and kelvane-invoke, or two instances, never lose each other's
// records. Readers need no lock: they see one whole file or the other. The
// first writer after a crash removes the temporary file the crash left.
// The folder and the file are the member's alone (0700, 0600).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "spool/block.hpp"

namespace kelvane::spool {

// How many synced records a written file keeps at most (the newest ones).
inline constexpr std::size_t kSyncedKept = 300;

// All records of the spool in `data_dir`, in file order. A missing file, or
// one holding only white space, is an empty spool.
Result<std::vector<Block>> read_spool(const std::filesystem::path& data_dir);

// Replaces the file with `blocks`, leaving out the oldest synced records
// beyond kSyncedKept. Takes no lock: callers that read first hold it.
Status write_spool(const std::filesystem::path& data_dir, const std::vector<Block>& blocks);

// Stores `block` as the newest record, replacing any record with its local_id.
Status save_block(const std::filesystem::path& data_dir, Block block);

// Flags the records with these local ids as synced; rewrites the file even
// when nothing matched, so it exists afterwards and the cap is applied.
Status mark_synced(const std::filesystem::path& data_dir, const std::vector<std::string>& local_ids);

// The unsynced records, in file order, and their number.
Result<std::vector<Block>> load_unsynced(const std::filesystem::path& data_dir);
Result<std::int64_t> count_unsynced(const std::filesystem::path& data_dir);

}  // namespace kelvane::spool
