// A reader written for this one shape (an array of Block objects) rather
// than a general JSON library: the rules differ from a library's defaults
// (keys given twice are errors, integers must fit in 64 signed bits, a
// fraction is never rounded), every error must say where it is, and the
// whole file is parsed on every command, so a single pass without an
// intermediate document keeps even a large backlog cheap.
#include "spool/spool_json.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "lib/json_depth.hpp"
#include "spool/block_fields.hpp"

namespace kelvane::spool {
namespace {

// Index of the first byte that does not belong to a well-formed UTF-8
// sequence (no overlong forms, no surrogates, nothing above U+10FFFF), or
// npos when the text is valid.
std::size_t invalid_utf8_at(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Most of the file is ASCII: skip eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// True when the (valid UTF-8) text holds only characters with the Unicode
// White_Space property.
bool is_blank(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c != ' ' && (c < 0x09 || c > 0x0D)) return false;
      ++i;
      continue;
    }
    char32_t cp;
    if (c < 0xE0) {
      cp = (char32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else if (c < 0xF0) {
      cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      i += 3;
    } else {
      return false;  // no white space outside the Basic Multilingual Plane
    }
    bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes that end a run of plain string content.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

// "line L column C" of byte `at`, both counted from 1, columns in bytes.
std::string position_text(std::string_view text, std::size_t at) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < at && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text.data()), n_(text.size()) {}

  Result<std::vector<Block>> read() {
    std::vector<Block> blocks;
    if (!read_array(blocks))
      return make_error(error_ + " at " + position_text(std::string_view(s_, n_), error_at_));
    return blocks;
  }

 private:
  // ---- errors -------------------------------------------------------------

  bool fail(std::string message, std::size_t at) {
    error_ = std::move(message);
    error_at_ = at;
    return false;
  }
  // End of input: point at the last byte, where the reader ran out.
  bool fail_eof(const char* what) {
    return fail(std::string("EOF while parsing ") + what, n_ == 0 ? 0 : n_ - 1);
  }

  // ---- lexing -------------------------------------------------------------

  void skip_ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= n_) return fail_eof("a value");
      if (s_[i_ + k] != word[k]) return fail("invalid literal", i_ + k);
    }
    i_ += word.size();
    return true;
  }

  bool hex4(char32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= n_) return fail_eof("a string");
      char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return fail("invalid escape", i_);
      }
      out = (out << 4) | static_cast<char32_t>(d);
      ++i_;
    }
    return true;
  }

  // At a backslash inside a string: decodes one escape into `out` (when set).
  bool escape(std::string* out) {
    std::size_t at = i_;
    ++i_;
    if (i_ >= n_) return fail_eof("a string");
    char c = s_[i_++];
    char plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in hex escape", at);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= n_ || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            return fail("lone surrogate in hex escape", at);
          }
          i_ += 2;
          char32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in hex escape", at);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        return true;
      }
      default:
        return fail("invalid escape", i_ - 1);
    }
    if (out) *out += plain;
    return true;
  }

  // At an opening quote: reads the string into `out` (or only checks it when
  // `out` is null).
  bool string(std::string* out) {
    ++i_;
    if (out) out->clear();
    for (;;) {
      std::size_t start = i_;
      while (i_ < n_ && !kStop.stop[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (out) out->append(s_ + start, i_ - start);
      if (i_ >= n_) return fail_eof("a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
    }
  }

  // A key: a view into the text when it has no escapes, else decoded into
  // `scratch`.
  bool key(std::string_view& out, std::string& scratch) {
    std::size_t start = i_ + 1;
    std::size_t k = start;
    while (k < n_ && !kStop.stop[static_cast<unsigned char>(s_[k])]) ++k;
    if (k < n_ && s_[k] == '"') {
      out = std::string_view(s_ + start, k - start);
      i_ = k + 1;
      return true;
    }
    if (!string(&scratch)) return false;
    out = scratch;
    return true;
  }

  struct Number {
    std::size_t start = 0, end = 0;
    bool integer = true;     // no fraction and no exponent
    bool in_range = true;    // an integer that fits in int64
    std::int64_t value = 0;  // when integer and in range
  };

  bool number(Number& num) {
    num = Number{};
    num.start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= n_) return fail_eof("a value");
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number", i_);
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
        unsigned d = static_cast<unsigned>(s_[i_] - '0');
        if (num.in_range && magnitude <= (limit - d) / 10) {
          magnitude = magnitude * 10 + d;
        } else {
          num.in_range = false;
        }
        ++i_;
      }
    } else {
      return fail("invalid number", i_);
    }
    if (i_ < n_ && s_[i_] == '.') {
      num.integer = false;
      ++i_;
      if (i_ >= n_) return fail_eof("a value");
      if (s_[i_] < '0' || s_[i_] > '9') return fail("invalid number", i_);
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      num.integer = false;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail_eof("a value");
      if (s_[i_] < '0' || s_[i_] > '9') return fail("invalid number", i_);
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    num.end = i_;
    if (num.integer && num.in_range) {
      num.value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    }
    return true;
  }

  // Checks any JSON value and moves past it.
  bool skip_value(std::size_t depth) {
    if (i_ >= n_) return fail_eof("a value");
    char c = s_[i_];
    switch (c) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '[':
        return skip_container(depth, ']');
      case '{':
        return skip_container(depth, '}');
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number num;
          return number(num);
        }
        return fail("expected value", i_);
    }
  }

  // `depth` is the nesting of the container that holds this one: the spool's
  // array is 1 deep and each block 2.
  bool skip_container(std::size_t depth, char close) {
    if (depth >= kMaxJsonDepth) return fail(std::string(kJsonTooDeepMessage), i_);
    const bool object = close == '}';
    const char* what = object ? "an object" : "a list";
    ++i_;
    skip_ws();
    if (i_ >= n_) return fail_eof(what);
    if (s_[i_] == close) {
      ++i_;
      return true;
    }
    for (;;) {
      if (object) {
        if (i_ >= n_) return fail_eof(what);
        if (s_[i_] != '"') return fail("key must be a string", i_);
        if (!string(nullptr)) return false;
        skip_ws();
        if (i_ >= n_) return fail_eof(what);
        if (s_[i_] != ':') return fail("expected `:`", i_);
        ++i_;
        skip_ws();
      }
      if (!skip_value(depth + 1)) return false;
      skip_ws();
      if (i_ >= n_) return fail_eof(what);
      if (s_[i_] == close) {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail(object ? "expected `,` or `}`" : "expected `,` or `]`", i_);
      ++i_;
      skip_ws();
      if (i_ < n_ && s_[i_] == close) return fail("trailing comma", i_);
    }
  }

  // ---- typed values -------------------------------------------------------

  // "invalid type: {what the value is}, expected {expected}", pointing at the
  // value. Reads the value to say what it is; a value that is not even JSON
  // gets the syntax error instead.
  bool fail_type(std::string_view expected) {
    const std::size_t at = i_;
    std::string found;
    char c = s_[i_];
    if (c == '"') {
      std::string text;
      if (!string(&text)) return false;
      found = "string " + Json(text).dump();
    } else if (c == 't' || c == 'f') {
      if (!literal(c == 't' ? "true" : "false")) return false;
      found = c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == 'n') {
      if (!literal("null")) return false;
      found = "null";
    } else if (c == '{' || c == '[') {
      found = c == '{' ? "map" : "sequence";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Number num;
      if (!number(num)) return false;
      found = std::string(num.integer ? "integer `" : "floating point `") +
              std::string(s_ + num.start, num.end - num.start) + "`";
    } else {
      return fail("expected value", at);
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected), at);
  }

  bool field_value(Block& block, Field f) {
    if (i_ >= n_) return fail_eof("a value");
    const char c = s_[i_];
    switch (kFields[static_cast<std::size_t>(f)].kind) {
      case FieldKind::String:
        if (c != '"') return fail_type("a string");
        return string(string_slot(block, f));
      case FieldKind::OptionalString: {
        auto* slot = optional_slot(block, f);
        if (c == 'n') {
          if (!literal("null")) return false;
          slot->reset();
          return true;
        }
        if (c != '"') return fail_type("a string");
        slot->emplace();
        return string(&**slot);
      }
      case FieldKind::Bool:
        if (c == 't' || c == 'f') {
          if (!literal(c == 't' ? "true" : "false")) return false;
          *bool_slot(block, f) = c == 't';
          return true;
        }
        return fail_type("a boolean");
      case FieldKind::Int: {
        if (c != '-' && (c < '0' || c > '9')) return fail_type("i64");
        const std::size_t at = i_;
        Number num;
        if (!number(num)) return false;
        std::string text(s_ + num.start, num.end - num.start);
        if (!num.integer) return fail("invalid type: floating point `" + text + "`, expected i64", at);
        if (!num.in_range) return fail("invalid value: integer `" + text + "`, expected i64", at);
        *int_slot(block, f) = num.value;
        return true;
      }
    }
    return true;
  }

  // ---- structure ----------------------------------------------------------

  bool read_block(Block& block) {
    if (s_[i_] != '{') return fail_type("struct Block");
    ++i_;
    std::uint32_t seen = 0;
    std::size_t expected_next = 0;  // keys usually come in field order
    std::string scratch;
    skip_ws();
    if (i_ >= n_) return fail_eof("an object");
    if (s_[i_] != '}') {
      for (;;) {
        if (i_ >= n_) return fail_eof("an object");
        if (s_[i_] != '"') return fail("key must be a string", i_);
        const std::size_t key_at = i_;
        std::string_view name;
        if (!key(name, scratch)) return false;
        std::optional<Field> f;
        if (expected_next < kFieldCount && kFields[expected_next].name == name) {
          f = static_cast<Field>(expected_next);
        } else {
          f = field_by_name(name);
        }
        skip_ws();
        if (i_ >= n_) return fail_eof("an object");
        if (s_[i_] != ':') return fail("expected `:`", i_);
        ++i_;
        skip_ws();
        if (f) {
          const std::uint32_t bit = 1u << static_cast<std::size_t>(*f);
          if (seen & bit) return fail(duplicate_field_message(*f), key_at);
          seen |= bit;
          if (!field_value(block, *f)) return false;
          expected_next = static_cast<std::size_t>(*f) + 1;
        } else if (!skip_value(2)) {
          return false;
        }
        skip_ws();
        if (i_ >= n_) return fail_eof("an object");
        if (s_[i_] == '}') break;
        if (s_[i_] != ',') return fail("expected `,` or `}`", i_);
        ++i_;
        skip_ws();
        if (i_ < n_ && s_[i_] == '}') return fail("trailing comma", i_);
      }
    }
    if (std::optional<Field> missing = first_missing(seen)) return fail(missing_field_message(*missing), i_);
    ++i_;
    return true;
  }

  bool read_array(std::vector<Block>& blocks) {
    skip_ws();
    if (i_ >= n_) return fail_eof("a value");
    if (s_[i_] != '[') return fail_type("a sequence");
    ++i_;
    skip_ws();
    if (i_ >= n_) return fail_eof("a list");
    if (s_[i_] != ']') {
      for (;;) {
        Block& block = blocks.emplace_back();
        if (!read_block(block)) return false;
        skip_ws();
        if (i_ >= n_) return fail_eof("a list");
        if (s_[i_] == ']') break;
        if (s_[i_] != ',') return fail("expected `,` or `]`", i_);
        ++i_;
        skip_ws();
        if (i_ >= n_) return fail_eof("a list");
        if (s_[i_] == ']') return fail("trailing comma", i_);
      }
    }
    ++i_;
    skip_ws();
    if (i_ < n_) return fail("trailing characters", i_);
    return true;
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string error_;
  std::size_t error_at_ = 0;
};

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (!kStop.stop[c]) continue;
    out.append(s.data() + start, k - start);
    start = k + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_string(out, *s);
  } else {
    out += "null";
  }
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// One value by the member's type, for the writer made from the field list.
void append_value(std::string& out, const std::string& s) { append_string(out, s); }
void append_value(std::string& out, const std::optional<std::string>& s) { append_optional(out, s); }
void append_value(std::string& out, bool v) { append_bool(out, v); }
void append_value(std::string& out, std::int64_t v) { append_int(out, v); }

}  // namespace

Result<std::vector<Block>> parse_spool_text(std::string_view text) {
  if (std::size_t bad = invalid_utf8_at(text); bad != std::string_view::npos) {
    return make_error("invalid UTF-8 at " + position_text(text, bad));
  }
  if (is_blank(text)) return std::vector<Block>{};
  return Reader(text).read();
}

void append_block_text(std::string& out, const Block& b) {
  // Every key is a compile-time text; only the values are written at run time.
  char separator = '{';
#define KELVANE_BLOCK_TEXT(name, kind, required) \
  out += separator;                              \
  out += "\"" #name "\":";                       \
  append_value(out, b.name);                     \
  separator = ',';
  KELVANE_BLOCK_FIELDS(KELVANE_BLOCK_TEXT)
#undef KELVANE_BLOCK_TEXT
  out += '}';
}

}  // namespace kelvane::spool
