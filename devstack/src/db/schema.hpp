// The tables devstack serves and the facts about them the REST layer needs:
// columns and their types, keys, the relations one level of embedding may
// follow, and which rows a member may see and change. Table and column names
// in SQL come only from this catalogue, never from a request.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace devstack {

enum class ColType { Text, Uuid, Int, Bool, Real, Json, Timestamp };

// What a column gets when an insert leaves it out.
enum class Default { Null, NewUuid, Now, AuthUid, False, Zero, One, EmptyText, EmptyList };

struct Column {
  std::string name;
  ColType type;
  bool nullable = true;
  Default fallback = Default::Null;
};

// A link one level of embedding may follow: rows of `table` whose
// `foreign_column` equals this row's `local_column`. `to_many` gives a list,
// otherwise one object or null.
struct Relation {
  std::string name;
  std::string table;
  std::string local_column;
  std::string foreign_column;
  bool to_many = false;
};

// Row ownership, as row-level security would state it. The SQL predicates
// are fixed texts over the table's own columns with the member's id bound as
// ":uid"; an empty predicate means no row qualifies.
struct Policy {
  std::string read;   // rows the member sees
  std::string write;  // rows the member may change or delete
  bool insert = false;
  // Whether a new or changed row (all columns, as JSON) is one this member
  // may hold; runs inside the request's transaction.
  std::function<bool(Db&, const std::string& uid, const nlohmann::json& row)> check;
  // Whether members may change or delete rows at all; without it every
  // update, delete and merging upsert is refused, as a missing table right is.
  bool change = true;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
  std::vector<std::vector<std::string>> unique_keys;  // besides the primary key
  std::vector<Relation> relations;
  Policy policy;

  const Column* column(std::string_view name) const;
  const Relation* relation(std::string_view name) const;
};

// The REST tables, by name; nullptr for any other name.
const Table* find_table(std::string_view name);
const std::vector<Table>& all_tables();

// Creates every table (REST, auth and storage) when missing.
void create_schema(Db& db);
// Empties every table.
void wipe_data(Db& db);

// Whether `uid` owns or belongs to workspace `ws`.
bool is_workspace_member(Db& db, const std::string& uid, const std::string& ws);
bool is_workspace_owner(Db& db, const std::string& uid, const std::string& ws);

}  // namespace devstack
