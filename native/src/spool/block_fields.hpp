// Field-by-field access to a Block, shared by the two decoders (parsed JSON
// from the bridge, the text of spool.json). Internal to the spool module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "spool/block.hpp"

namespace kelvane::spool {

// The member that holds `f`, or nullptr when `f` is of another kind.
std::string* string_slot(Block& b, Field f);
std::optional<std::string>* optional_slot(Block& b, Field f);
bool* bool_slot(Block& b, Field f);
std::int64_t* int_slot(Block& b, Field f);

// The first required field (in field order) whose bit is not set in `seen_mask`.
std::optional<Field> first_missing(std::uint32_t seen_mask);

}  // namespace kelvane::spool
