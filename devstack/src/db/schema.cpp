#include "db/schema.hpp"

#include <algorithm>
#include <map>

#include "http/errors.hpp"
#include "util/text.hpp"

namespace devstack {
namespace {

using nlohmann::json;

// Workspaces the member owns or belongs to, as a sub-select.
constexpr const char* kMemberWorkspaces =
    "(SELECT id FROM workspaces WHERE owner_id = :uid "
    "UNION SELECT workspace_id FROM workspace_members WHERE user_id = :uid)";
constexpr const char* kOwnedWorkspaces = "(SELECT id FROM workspaces WHERE owner_id = :uid)";
// The member's screenshots on their own blocks in workspaces they are still in.
constexpr const char* kLiveShots =
    "user_id = :uid AND block_id IN (SELECT id FROM activity_blocks WHERE user_id = :uid AND workspace_id IN "
    "(SELECT id FROM workspaces WHERE owner_id = :uid "
    "UNION SELECT workspace_id FROM workspace_members WHERE user_id = :uid))";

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

// A row's project belongs to the row's workspace, as a foreign key on both
// columns would have it; a project that is not there answers the same.
void check_project(Db& db, const json& row) {
  std::string project = text_of(row, "project_id");
  if (project.empty()) return;
  if (db.query("SELECT 1 FROM projects WHERE id = :p AND workspace_id = :ws",
               {{":p", project}, {":ws", text_of(row, "workspace_id")}})
          .empty()) {
    throw rest_error(409, "23503", "insert or update violates foreign key constraint on project_id");
  }
}

// A member's own time rows: read while they are theirs; written only in a
// workspace the member is still in.
Policy own_workspace_rows() {
  return Policy{
      "user_id = :uid", std::string("user_id = :uid AND workspace_id IN ") + kMemberWorkspaces, true,
      [](Db& db, const std::string& uid, const json& row) {
        if (!is_self(uid, row, "user_id") || !is_workspace_member(db, uid, text_of(row, "workspace_id")))
          return false;
        check_project(db, row);
        return true;
      }};
}

// A screenshot's paths name files in its own block's folder.
bool paths_in_block(const json& row) {
  std::string folder = text_of(row, "block_id") + "/";
  for (const char* key : {"image_path", "thumb_path"}) {
    std::string path = text_of(row, key);
    if (path.empty()) continue;
    if (path.compare(0, folder.size(), folder) != 0) return false;
    for (size_t start = 0; start <= path.size();) {
      size_t slash = std::min(path.find('/', start), path.size());
      std::string_view part(path.data() + start, slash - start);
      if (part == "." || part == "..") return false;
      start = slash + 1;
    }
  }
  return true;
}

// Size limits of the text and JSON columns, the same as the hosted schema's.
const std::map<std::string, std::vector<std::pair<std::string, int>>>& size_limits() {
  static const std::map<std::string, std::vector<std::pair<std::string, int>>> limits = {
      {"profiles", {{"tag", 64}, {"name", 100}, {"family", 100}, {"color", 64}, {"photo_url", 2048}}},
      {"workspaces",
       {{"name", 200}, {"emoji", 32}, {"logo_url", 2048}, {"workspace_code", 64}, {"timezone", 64}}},
      {"projects", {{"name", 200}, {"client", 200}, {"color", 64}}},
      {"tracking_sessions", {{"focus", 500}}},
      {"activity_blocks", {{"focus", 500}, {"active_app", 200}, {"gaps", 65536}, {"minutes", 16384}}},
      {"screenshots", {{"image_path", 300}, {"thumb_path", 300}}},
      {"tracking_consents",
       {{"device_id", 200},
        {"surface", 100},
        {"guide_version", 64},
        {"policy_version", 64},
        {"app_version", 200},
        {"shown_hash", 200}}},
      {"error_reports",
       {{"source", 100},
        {"message", 2000},
        {"stack", 8000},
        {"url", 500},
        {"app", 200},
        {"device_id", 200},
        {"device_name", 400},
        {"device_os", 200}}},
  };
  return limits;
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
      Policy{kLiveShots, kLiveShots, true, [](Db& db, const std::string& uid, const json& row) {
               if (!paths_in_block(row)) {
                 throw rest_error(400, "23514", "screenshot paths must lie in the folder of their block");
               }
               if (!is_self(uid, row, "user_id")) return false;
               // A screenshot belongs to one of the member's own blocks, in a workspace they are in.
               return !db.query(std::string("SELECT 1 FROM activity_blocks WHERE id = :b AND user_id = :uid "
                                            "AND workspace_id IN ") +
                                    kMemberWorkspaces,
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
            // Only the documents in force are shown; drafts stay with the website.
            Policy{":uid IS NOT NULL AND is_active = 1", "", false, nullptr, false}});
  t.push_back(
      Table{"tracking_consents",
            {id_column(), col("user_id", ColType::Uuid, false, Default::AuthUid),
             col("device_id", ColType::Text, false), col("surface", ColType::Text, false),
             col("guide_version", ColType::Text), col("policy_version", ColType::Text),
             col("app_version", ColType::Text), col("scroll_completed", ColType::Bool, false, Default::False),
             col("shown_hash", ColType::Text), created_at()},
            {"id"},
            {},
            {},
            // Consent records are written once, when they are given.
            Policy{"user_id = :uid", "", true,
                   [](Db&, const std::string& uid, const json& row) { return is_self(uid, row, "user_id"); },
                   false}});
  t.push_back(Table{"error_reports",
                    {id_column(), col("user_id", ColType::Uuid, true, Default::AuthUid),
                     col("source", ColType::Text), col("message", ColType::Text), col("stack", ColType::Text),
                     col("url", ColType::Text), col("app", ColType::Text), col("device_id", ColType::Text),
                     col("device_name", ColType::Text), col("device_os", ColType::Text), created_at()},
                    {"id"},
                    {},
                    {},
                    // Reports come in through report_error only, never read back through the API.
                    Policy{"", "", false, nullptr, false}});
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
  auto limits = size_limits().find(t.name);
  if (limits != size_limits().end()) {
    for (const auto& [column, most] : limits->second) {
      sql += "CHECK (length(" + column + ") <= " + std::to_string(most) + "), ";
    }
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
