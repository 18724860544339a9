// A thin SQLite wrapper for devstack. Every statement is prepared and every
// value outside the SQL text is bound by name (":p1", ":uid", ...), so no
// request data ever becomes SQL. Failures throw DbError; the HTTP layer turns
// them into JSON answers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace devstack {

struct Blob {
  std::string bytes;
};

// One SQLite value: NULL, integer, real, text or blob.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

using Params = std::vector<std::pair<std::string, Value>>;

struct DbError : std::runtime_error {
  DbError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
  int code;
  bool is_constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
  // The value of `column` in row `i`; NULL when the column is not there.
  const Value& at(size_t i, std::string_view column) const;
};

class Db {
 public:
  // Opens (creating when needed) the database at `path`; ":memory:" keeps
  // everything in memory for the life of the process.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs SQL without parameters (schema, transactions).
  void exec(std::string_view sql);
  Rows query(std::string_view sql, const Params& params = {});
  // Runs a write and answers the number of rows it changed.
  int64_t run(std::string_view sql, const Params& params = {});

  // Serialises all use of the connection: one request at a time touches data.
  std::mutex& mutex() { return mutex_; }

 private:
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when left without commit().
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

// Small helpers for reading values.
bool is_null(const Value& v);
std::string as_text(const Value& v);  // "" for NULL
int64_t as_int(const Value& v);       // 0 for NULL or text

}  // namespace devstack
