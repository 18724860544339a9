#include "db/values.hpp"
#include "http/errors.hpp"
#include "rest/tables.hpp"

namespace devstack {
namespace {

using nlohmann::json;

json pick(const json& row, const std::vector<const Column*>& columns) {
  if (columns.empty()) return row;
  json out = json::object();
  for (const auto* c : columns) out[c->name] = row.at(c->name);
  return out;
}

// The related rows of one row, as the member may see them.
json embed(App& app, const Caller& caller, const Relation& rel, const std::vector<const Column*>& columns,
           const json& row) {
  const Table* related = find_table(rel.table);
  const json& key = row.at(rel.local_column);
  if (key.is_null()) return rel.to_many ? json::array() : json(nullptr);
  const Column* foreign = related->column(rel.foreign_column);
  Params params{{":uid", uid_value(caller)}, {":key", json_to_value(*related, *foreign, key)}};
  auto rows = app.db->query("SELECT * FROM " + related->name + " WHERE " + foreign->name + " = :key AND " +
                                scope_sql(related->policy.read),
                            params);
  if (!rel.to_many) return rows.empty() ? json(nullptr) : pick(row_to_json(*related, rows, 0), columns);
  json list = json::array();
  for (size_t i = 0; i < rows.size(); ++i) list.push_back(pick(row_to_json(*related, rows, i), columns));
  return list;
}

}  // namespace

Value uid_value(const Caller& caller) { return caller.signed_in() ? Value(caller.uid) : Value(nullptr); }

json project_rows(App& app, const Caller& caller, const Query& q, const json& full_rows) {
  if (q.select.empty()) return full_rows;
  json out = json::array();
  for (const auto& row : full_rows) {
    json shaped = json::object();
    for (const auto& item : q.select) {
      if (item.column) {
        shaped[item.name] = row.at(item.column->name);
      } else {
        shaped[item.name] = embed(app, caller, *item.relation, item.columns, row);
      }
    }
    out.push_back(std::move(shaped));
  }
  return out;
}

json select_rows(App& app, const Caller& caller, const Query& q) {
  const Table& t = *q.table;
  Params params{{":uid", uid_value(caller)}};
  std::string sql = "SELECT * FROM " + t.name + " WHERE " + scope_sql(t.policy.read) + " AND " +
                    filters_sql(q, params) + order_sql(q);
  if (q.limit || q.offset) {
    sql += " LIMIT :limit OFFSET :offset";
    params.emplace_back(":limit", q.limit ? *q.limit : int64_t{-1});
    params.emplace_back(":offset", q.offset.value_or(0));
  }
  auto rows = app.db->query(sql, params);
  json full = json::array();
  for (size_t i = 0; i < rows.size(); ++i) full.push_back(row_to_json(t, rows, i));
  return project_rows(app, caller, q, full);
}

}  // namespace devstack
