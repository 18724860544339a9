#include "db/schema.hpp"

#include "util/text.hpp"

namespace devstack {
namespace {

using nlohmann::json;

// Workspaces the member owns or belongs to, as a sub-select.
constexpr const char* kMemberWorkspaces =
    "(SELECT id FROM workspaces WHERE owner_id = :uid "
    "UNION SELECT workspace_id FROM workspace_members WHERE user_id = :uid)";
constexpr const char* kOwnedWorkspaces = "(SELECT id FROM workspaces WHERE owner_id = :uid)";

std::string text_of(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_self(const std::string& uid, const json& row, const char* key) {
  return !uid.empty() && text_of(row, key) == uid;
}

Column col(std::string name, ColType type, bool nullable = true, Default fallback = Default::Null) {
  return Column{std::move(name), type, nullable, fallback};
}
Column created_at() { return col("created_at", ColType::Timestamp, false, Default::Now); }
Column updated_at() { return col("updated_at", ColType::Timestamp, false, Default::Now); }
Column id_column() { return col("id", ColType::Uuid, false, Default::NewUuid); }

// A member's own time rows: their own user id, in a workspace they are in.
Policy own_workspace_rows() {
  return Policy{
      "user_id = :uid", "user_id = :uid", true, [](Db& db, const std::string& uid, const json& row) {
        return is_self(uid, row, "user_id") && is_workspace_member(db, uid, text_of(row, "workspace_id"));
      }};
}

std::vector<Table> build_catalogue() {
  std::vector<Table> t;
  t.push_back(Table{"profiles",
                    {col("id", ColType::Uuid, false, Default::AuthUid), col("tag", ColType::Text),
                     col("name", ColType::Text), col("family", ColType::Text), col("color", ColType::Text),
                     col("photo_url", ColType::Text), created_at(), updated_at()},
                    {"id"},
                    {},
                    {},
                    Policy{"id = :uid", "id = :uid", false, [](Db&, const std::string& uid, const json& row) {
                             return is_self(uid, row, "id");
                           }}});
  t.push_back(Table{
      "workspaces",
      {id_column(), col("name", ColType::Text, false), col("emoji", ColType::Text),
       col("logo_url", ColType::Text), col("workspace_code", ColType::Text), col("timezone", ColType::Text),
       col("week_start_day", ColType::Int, false, Default::One),
       col("owner_id", ColType::Uuid, false, Default::AuthUid), created_at()},
      {"id"},
      {},
      {Relation{"projects", "projects", "id", "workspace_id", true},
       Relation{"workspace_members", "workspace_members", "id", "workspace_id", true}},
      Policy{std::string("owner_id = :uid OR id IN ") + kMemberWorkspaces, "owner_id = :uid", true,
             [](Db&, const std::string& uid, const json& row) { return is_self(uid, row, "owner_id"); }}});
  t.push_back(
      Table{"workspace_members",
            {id_column(), col("workspace_id", ColType::Uuid, false), col("user_id", ColType::Uuid, false),
             col("has_seat", ColType::Bool, false, Default::False), created_at()},
            {"id"},
            {{"workspace_id", "user_id"}},
            {Relation{"workspaces", "workspaces", "workspace_id", "id", false},
             Relation{"profiles", "profiles", "user_id", "id", false}},
            Policy{std::string("user_id = :uid OR workspace_id IN ") + kOwnedWorkspaces,
                   std::string("workspace_id IN ") + kOwnedWorkspaces, true,
                   [](Db& db, const std::string& uid, const json& row) {
                     return is_workspace_owner(db, uid, text_of(row, "workspace_id"));
                   }}});
  t.push_back(
      Table{"projects",
            {id_column(), col("workspace_id", ColType::Uuid, false), col("name", ColType::Text, false),
             col("client", ColType::Text), col("color", ColType::Text),
             col("archived", ColType::Bool, false, Default::False), created_at()},
            {"id"},
            {},
            {Relation{"workspaces", "workspaces", "workspace_id", "id", false}},
            Policy{std::string("workspace_id IN ") + kMemberWorkspaces,
                   std::string("workspace_id IN ") + kOwnedWorkspaces, true,
                   [](Db& db, const std::string& uid, const json& row) {
                     return is_workspace_owner(db, uid, text_of(row, "workspace_id"));
                   }}});
  t.push_back(Table{
      "tracking_sessions",
      {id_column(), col("workspace_id", ColType::Uuid, false),
       col("user_id", ColType::Uuid, false, Default::AuthUid), col("started_at", ColType::Timestamp, false),
       col("ended_at", ColType::Timestamp), col("focus", ColType::Text, true, Default::EmptyText),
       col("project_id", ColType::Uuid), created_at(), updated_at()},
      {"id"},
      {},
      {Relation{"workspaces", "workspaces", "workspace_id", "id", false},
       Relation{"projects", "projects", "project_id", "id", false},
       Relation{"activity_blocks", "activity_blocks", "id", "session_id", true}},
      own_workspace_rows()});
  t.push_back(Table{
      "activity_blocks",
      {id_column(), col("workspace_id", ColType::Uuid, false),
       col("user_id", ColType::Uuid, false, Default::AuthUid), col("started_at", ColType::Timestamp, false),
       col("focus", ColType::Text, true, Default::EmptyText), col("project_id", ColType::Uuid),
       col("is_manual", ColType::Bool, false, Default::False),
       col("duration_seconds", ColType::Int, false, Default::Zero),
       col("is_complete", ColType::Bool, false, Default::False), col("session_id", ColType::Uuid),
       col("seq", ColType::Int, false, Default::Zero), col("active_app", ColType::Text),
       col("gaps", ColType::Json, false, Default::EmptyList),
       col("minutes", ColType::Json, false, Default::EmptyList), created_at(), updated_at()},
      {"id"},
      {{"workspace_id", "user_id", "started_at"}},
      {Relation{"workspaces", "workspaces", "workspace_id", "id", false},
       Relation{"projects", "projects", "project_id", "id", false},
       Relation{"tracking_sessions", "tracking_sessions", "session_id", "id", false},
       Relation{"screenshots", "screenshots", "id", "block_id", true}},
      own_workspace_rows()});
  t.push_back(Table{
      "screenshots",
      {id_column(), col("block_id", ColType::Uuid, false),
       col("user_id", ColType::Uuid, false, Default::AuthUid), col("image_path", ColType::Text),
       col("thumb_path", ColType::Text), col("captured_at", ColType::Timestamp), created_at()},
      {"id"},
      {{"block_id"}},
      {Relation{"activity_blocks", "activity_blocks", "block_id", "id", false}},
      Policy{"user_id = :uid", "user_id = :uid", true, [](Db& db, const std::string& uid, const json& row) {
               if (!is_self(uid, row, "user_id")) return false;
               // A screenshot belongs to one of the member's own blocks.
               return !db.query("SELECT 1 FROM activity_blocks WHERE id = :b AND user_id = :uid",
                                {{":b", text_of(row, "block_id")}, {":uid", uid}})
                           .empty();
             }}});
  t.push_back(
      Table{"consent_documents",
            {id_column(), col("surface", ColType::Text, false), col("doc_type", ColType::Text, false),
             col("version", ColType::Text), col("content", ColType::Text), col("content_hash", ColType::Text),
             col("is_active", ColType::Bool, false, Default::False), created_at()},
            {"id"},
            {},
            {},
            Policy{":uid IS NOT NULL", "", false, nullptr}});
  t.push_back(Table{
      "tracking_consents",
      {id_column(), col("user_id", ColType::Uuid, false, Default::AuthUid),
       col("device_id", ColType::Text, false), col("surface", ColType::Text, false),
       col("guide_version", ColType::Text), col("policy_version", ColType::Text),
       col("app_version", ColType::Text), col("scroll_completed", ColType::Bool, false, Default::False),
       col("shown_hash", ColType::Text), created_at()},
      {"id"},
      {},
      {},
      Policy{"user_id = :uid", "user_id = :uid", true,
             [](Db&, const std::string& uid, const json& row) { return is_self(uid, row, "user_id"); }}});
  t.push_back(Table{"error_reports",
                    {id_column(), col("user_id", ColType::Uuid, true, Default::AuthUid),
                     col("source", ColType::Text), col("message", ColType::Text), col("stack", ColType::Text),
                     col("url", ColType::Text), col("app", ColType::Text), col("device_id", ColType::Text),
                     col("device_name", ColType::Text), col("device_os", ColType::Text), created_at()},
                    {"id"},
                    {},
                    {},
                    // Reports can be sent, never read back through the API.
                    Policy{"", "", true, [](Db&, const std::string& uid, const json& row) {
                             auto it = row.find("user_id");
                             return it == row.end() || it->is_null() || is_self(uid, row, "user_id");
                           }}});
  return t;
}

const char* sql_type(ColType type) {
  switch (type) {
    case ColType::Int:
    case ColType::Bool:
      return "INTEGER";
    case ColType::Real:
      return "REAL";
    default:
      return "TEXT";
  }
}

std::string create_table_sql(const Table& t) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + t.name + " (";
  for (const auto& c : t.columns) {
    sql += c.name + " " + sql_type(c.type) + (c.nullable ? "" : " NOT NULL") + ", ";
  }
  if (t.name == "activity_blocks") {
    sql += "CHECK (duration_seconds BETWEEN 0 AND 600), CHECK (seq >= 0), ";
  }
  sql += "PRIMARY KEY (" + join(t.primary_key) + ")";
  for (const auto& key : t.unique_keys) sql += ", UNIQUE (" + join(key) + ")";
  return sql + ")";
}

constexpr const char* kInternalSchema = R"sql(
CREATE TABLE IF NOT EXISTS auth_users (
  id TEXT PRIMARY KEY,
  tag TEXT NOT NULL UNIQUE COLLATE NOCASE,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  parent_hash TEXT,
  session_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  rotated_at_ms INTEGER,
  access_iat INTEGER NOT NULL,
  access_exp INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS auth_refresh_tokens_parent ON auth_refresh_tokens (parent_hash);
CREATE TABLE IF NOT EXISTS storage_objects (
  bucket TEXT NOT NULL,
  name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  data BLOB NOT NULL,
  owner TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (bucket, name)
);
)sql";

}  // namespace

const Column* Table::column(std::string_view n) const {
  for (const auto& c : columns) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

const Relation* Table::relation(std::string_view n) const {
  for (const auto& r : relations) {
    if (r.name == n) return &r;
  }
  return nullptr;
}

const std::vector<Table>& all_tables() {
  static const std::vector<Table> tables = build_catalogue();
  return tables;
}

const Table* find_table(std::string_view name) {
  for (const auto& t : all_tables()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void create_schema(Db& db) {
  for (const auto& t : all_tables()) db.exec(create_table_sql(t));
  db.exec(kInternalSchema);
}

void wipe_data(Db& db) {
  for (const auto& t : all_tables()) db.exec("DELETE FROM " + t.name);
  db.exec(
      "DELETE FROM auth_users; DELETE FROM auth_sessions; DELETE FROM auth_refresh_tokens; "
      "DELETE FROM storage_objects;");
}

bool is_workspace_member(Db& db, const std::string& uid, const std::string& ws) {
  if (uid.empty() || ws.empty()) return false;
  return !db.query(
                "SELECT 1 FROM workspaces WHERE id = :ws AND owner_id = :uid "
                "UNION SELECT 1 FROM workspace_members WHERE workspace_id = :ws AND user_id = :uid",
                {{":ws", ws}, {":uid", uid}})
              .empty();
}

bool is_workspace_owner(Db& db, const std::string& uid, const std::string& ws) {
  if (uid.empty() || ws.empty()) return false;
  return !db.query("SELECT 1 FROM workspaces WHERE id = :ws AND owner_id = :uid",
                   {{":ws", ws}, {":uid", uid}})
              .empty();
}

}  // namespace devstack
