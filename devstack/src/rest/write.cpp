#include <algorithm>
#include <map>

#include "db/values.hpp"
#include "http/errors.hpp"
#include "rest/tables.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;
using RowValues = std::map<std::string, Value>;

ApiError rls_denied(const Caller& c, const Table& t) {
  return rest_error(c.signed_in() ? 403 : 401, "42501",
                    "new row violates row-level security policy for table \"" + t.name + "\"");
}

ApiError permission_denied(const Caller& c, const Table& t) {
  return rest_error(c.signed_in() ? 403 : 401, "42501", "permission denied for table " + t.name);
}

// A body object as column values; a key that is not a column is refused.
RowValues row_values(const Table& t, const json& obj) {
  if (!obj.is_object())
    throw rest_error(400, "PGRST102", "All object keys must match", "every row must be a JSON object");
  RowValues out;
  for (const auto& [key, value] : obj.items()) {
    const Column* c = t.column(key);
    if (!c) {
      throw rest_error(400, "PGRST204",
                       "Could not find the '" + key + "' column of '" + t.name + "' in the schema cache");
    }
    out[key] = json_to_value(t, *c, value);
  }
  return out;
}

json values_to_json(const Table& t, const RowValues& values) {
  json out = json::object();
  for (const auto& c : t.columns) {
    auto it = values.find(c.name);
    out[c.name] = it == values.end() ? json(nullptr) : value_to_json(c, it->second);
  }
  return out;
}

// The stored row `existing` with the provided values laid over it, as JSON.
json merged_row(const Table& t, const json& existing, const RowValues& provided) {
  json merged = existing;
  for (const auto& [name, value] : provided) merged[name] = value_to_json(*t.column(name), value);
  return merged;
}

bool same_columns(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

json row_by_rowid(Db& db, const Table& t, int64_t rowid) {
  auto rows = db.query("SELECT * FROM " + t.name + " WHERE rowid = :r", {{":r", rowid}});
  return rows.empty() ? json(nullptr) : row_to_json(t, rows, 0);
}

// Writes `provided` into the row with this rowid, stamping updated_at.
void update_by_rowid(Db& db, const Table& t, int64_t rowid, const RowValues& provided,
                     const std::vector<std::string>& skip = {}) {
  Params params{{":rowid", rowid}};
  std::vector<std::string> sets;
  for (const auto& [name, value] : provided) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    std::string p = ":v" + std::to_string(params.size());
    sets.push_back(name + " = " + p);
    params.emplace_back(p, value);
  }
  if (t.column("updated_at") && !provided.count("updated_at")) {
    sets.push_back("updated_at = :now");
    params.emplace_back(":now", stored_timestamp(now_ms()));
  }
  if (sets.empty()) return;
  db.run("UPDATE " + t.name + " SET " + join(sets) + " WHERE rowid = :rowid", params);
}

bool passes_check(App& app, const Caller& caller, const Table& t, const json& row) {
  return !t.policy.check || t.policy.check(*app.db, caller.uid, row);
}

// Rows of q's table that match its filters and that the member may change.
Rows writable_rows(App& app, const Caller& caller, const Query& q) {
  const Table& t = *q.table;
  Params params{{":uid", uid_value(caller)}};
  std::string sql = "SELECT rowid AS __rowid, * FROM " + t.name + " WHERE " + scope_sql(t.policy.write) +
                    " AND " + filters_sql(q, params);
  return app.db->query(sql, params);
}

}  // namespace

json insert_rows(App& app, const Caller& caller, const Query& q, const Prefer& prefer, const json& body) {
  const Table& t = *q.table;
  Db& db = *app.db;
  if (!caller.signed_in()) throw rls_denied(caller, t);
  if (!t.policy.insert) throw permission_denied(caller, t);
  if (!t.policy.change && prefer.resolution == "merge-duplicates") throw permission_denied(caller, t);
  json objects = body.is_array() ? body : json::array({body});
  std::vector<std::string> conflict = q.on_conflict.empty() ? t.primary_key : q.on_conflict;
  bool is_key = same_columns(conflict, t.primary_key);
  for (const auto& key : t.unique_keys) is_key = is_key || same_columns(conflict, key);
  if (!is_key) {
    throw rest_error(400, "42P10",
                     "there is no unique or exclusion constraint matching the ON CONFLICT specification");
  }

  Transaction tx(db);
  json written = json::array();
  for (const auto& obj : objects) {
    RowValues provided = row_values(t, obj);
    RowValues full;
    for (const auto& c : t.columns) {
      auto it = provided.find(c.name);
      full[c.name] = it != provided.end() ? it->second : default_value(c, caller.uid);
      if (!c.nullable && is_null(full[c.name])) {
        throw rest_error(400, "23502",
                         "null value in column \"" + c.name + "\" of relation \"" + t.name +
                             "\" violates not-null constraint");
      }
    }

    Params key_params;
    std::string where;
    for (const auto& name : conflict) {
      std::string p = ":k" + std::to_string(key_params.size());
      where += (where.empty() ? "" : " AND ") + name + " = " + p;
      key_params.emplace_back(p, full[name]);
    }
    auto existing = db.query("SELECT rowid AS __rowid, * FROM " + t.name + " WHERE " + where, key_params);
    if (existing.empty()) {
      if (!passes_check(app, caller, t, values_to_json(t, full))) throw rls_denied(caller, t);
      Params params;
      std::vector<std::string> cols, vals;
      for (const auto& [name, value] : full) {
        std::string p = ":c" + std::to_string(params.size());
        cols.push_back(name);
        vals.push_back(p);
        params.emplace_back(p, value);
      }
      db.run("INSERT INTO " + t.name + " (" + join(cols) + ") VALUES (" + join(vals) + ")", params);
      written.push_back(
          row_by_rowid(db, t, as_int(db.query("SELECT last_insert_rowid() AS id").at(0, "id"))));
      continue;
    }
    if (prefer.resolution == "ignore-duplicates") continue;
    if (prefer.resolution != "merge-duplicates") {
      std::vector<std::string> values;
      for (const auto& name : conflict) values.push_back(as_text(full[name]));
      throw rest_error(409, "23505", "duplicate key value violates unique constraint",
                       "Key (" + join(conflict) + ")=(" + join(values) + ") already exists.");
    }
    // Merge: the member must be allowed to change the row that is there, and
    // to hold the row the merge makes. Columns the body leaves out keep their values.
    int64_t rowid = as_int(existing.at(0, "__rowid"));
    Params scope_params{{":uid", uid_value(caller)}, {":r", rowid}};
    if (db.query("SELECT 1 FROM " + t.name + " WHERE rowid = :r AND " + scope_sql(t.policy.write),
                 scope_params)
            .empty()) {
      throw rls_denied(caller, t);
    }
    json merged = merged_row(t, row_to_json(t, existing, 0), provided);
    if (!passes_check(app, caller, t, merged)) throw rls_denied(caller, t);
    update_by_rowid(db, t, rowid, provided, conflict);
    written.push_back(row_by_rowid(db, t, rowid));
  }
  tx.commit();
  return written;
}

json update_rows(App& app, const Caller& caller, const Query& q, const json& body) {
  const Table& t = *q.table;
  Db& db = *app.db;
  if (!caller.signed_in()) throw rls_denied(caller, t);
  if (!t.policy.change) throw permission_denied(caller, t);
  if (!body.is_object())
    throw rest_error(400, "PGRST102", "Empty or invalid json", "PATCH takes one JSON object");
  RowValues provided = row_values(t, body);
  Transaction tx(db);
  auto rows = writable_rows(app, caller, q);
  json written = json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    int64_t rowid = as_int(rows.at(i, "__rowid"));
    if (!passes_check(app, caller, t, merged_row(t, row_to_json(t, rows, i), provided)))
      throw rls_denied(caller, t);
    update_by_rowid(db, t, rowid, provided);
    written.push_back(row_by_rowid(db, t, rowid));
  }
  tx.commit();
  return written;
}

json delete_rows(App& app, const Caller& caller, const Query& q) {
  const Table& t = *q.table;
  Db& db = *app.db;
  if (!caller.signed_in()) throw rls_denied(caller, t);
  if (!t.policy.change) throw permission_denied(caller, t);
  Transaction tx(db);
  auto rows = writable_rows(app, caller, q);
  json deleted = json::array();
  for (size_t i = 0; i < rows.size(); ++i) {
    deleted.push_back(row_to_json(t, rows, i));
    db.run("DELETE FROM " + t.name + " WHERE rowid = :r", {{":r", as_int(rows.at(i, "__rowid"))}});
  }
  tx.commit();
  return deleted;
}

}  // namespace devstack
