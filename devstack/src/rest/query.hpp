// The part of the table API's query language devstack understands, parsed
// and checked against the catalogue: `select` with one level of embedding,
// filters (eq, neq, gt, gte, lt, lte, like, ilike, is, in, each optionally
// negated with not.), `order`, `limit`, `offset` and `on_conflict`. A name
// that is not a column, an unknown operator or a value that does not fit its
// column is refused with a 400 answer.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace devstack {

struct SelectItem {
  std::string name;                    // the key in the answer (alias or column/relation name)
  const Column* column = nullptr;      // a plain column, or
  const Relation* relation = nullptr;  // an embedded relation with its columns
  std::vector<const Column*> columns;  // of the related table; empty means all
};

struct Filter {
  const Column* column = nullptr;
  std::string op;  // eq, neq, gt, gte, lt, lte, like, ilike, is, in
  bool negate = false;
  std::vector<Value> values;  // one value; several for "in"; none for "is"
  std::string is_value;       // null, true or false
};

struct Order {
  const Column* column = nullptr;
  bool desc = false;
  std::optional<bool> nulls_first;
};

struct Query {
  const Table* table = nullptr;
  std::vector<SelectItem> select;  // empty: every column
  std::vector<Filter> filters;
  std::vector<Order> order;
  std::optional<int64_t> limit, offset;
  std::vector<std::string> on_conflict;
};

Query parse_query(const Table& table, const httplib::Request& req);

// "(f1) AND (f2) ..." over the query's filters ("1" when none), with the
// values added to `params` as :f1, :f2, ...
std::string filters_sql(const Query& q, Params& params);
std::string order_sql(const Query& q);

// The table's own policy predicate, or "0" when it has none.
std::string scope_sql(const std::string& predicate);

}  // namespace devstack
