// The text of spool.json: a strict reader and a compact writer.
//
// The writer emits one compact array (no spaces, no line breaks, no trailing
// newline), keys in field order, optional fields as null, strings with only
// the minimal escapes (quote, backslash, control characters) and everything
// else as UTF-8. The reader is more lenient about white space only: it
// accepts JSON white space anywhere between tokens, and a text that is empty
// or holds nothing but Unicode white space is an empty spool. Everything else
// that is off (a fraction in an integer field, a key given twice, a missing
// required field, text after the array, bytes that are not UTF-8) fails with
// a message that says what was expected and where: "... at line L column C",
// columns counted in bytes from 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "spool/block.hpp"

namespace kelvane::spool {

Result<std::vector<Block>> parse_spool_text(std::string_view text);

// Appends the compact form of one block.
void append_block_text(std::string& out, const Block& block);

}  // namespace kelvane::spool
