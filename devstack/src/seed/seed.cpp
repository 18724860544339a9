#include "seed/seed.hpp"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "auth/accounts.hpp"
#include "auth/jwt.hpp"
#include "db/schema.hpp"
#include "db/values.hpp"
#include "http/errors.hpp"
#include "kelvane/build_config.hpp"
#include "storage/storage.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;

ApiError seed_error(const std::string& message) { return ApiError(400, json{{"error", message}}); }

std::string member_id_by_tag(Db& db, const json& tag) {
  if (!tag.is_string()) throw seed_error("a member reference must be a tag");
  auto m = find_member_by_tag(db, tag.get<std::string>());
  if (!m) throw seed_error("no member with tag " + tag.get<std::string>());
  return m->id;
}

json insert_admin_row(Db& db, const Table& t, json row) {
  for (auto [alias, column] :
       {std::pair{"owner", "owner_id"}, std::pair{"user", "user_id"}, std::pair{"member", "user_id"}}) {
    if (row.contains(alias)) {
      row[column] = member_id_by_tag(db, row[alias]);
      row.erase(alias);
    }
  }
  Params params;
  std::vector<std::string> cols, vals;
  for (const auto& c : t.columns) {
    Value v = row.contains(c.name) ? json_to_value(t, c, row[c.name]) : default_value(c, "");
    if (!c.nullable && is_null(v)) throw seed_error(t.name + "." + c.name + " is required");
    std::string p = ":c" + std::to_string(params.size());
    cols.push_back(c.name);
    vals.push_back(p);
    params.emplace_back(p, v);
  }
  for (const auto& [key, value] : row.items()) {
    if (!t.column(key)) throw seed_error(t.name + " has no column " + key);
  }
  db.run("INSERT INTO " + t.name + " (" + join(cols) + ") VALUES (" + join(vals) + ")", params);
  auto rows = db.query("SELECT * FROM " + t.name + " WHERE rowid = last_insert_rowid()");
  return row_to_json(t, rows, 0);
}

std::string member_with_profile(Db& db, const json& m) {
  if (!m.is_object() || !m.contains("tag") || !m["tag"].is_string() || !m.contains("password") ||
      !m["password"].is_string()) {
    throw seed_error("a member needs a tag and a password");
  }
  std::string tag = m["tag"];
  if (!tag.empty() && tag.front() == '@') tag.erase(0, 1);
  if (tag.empty()) throw seed_error("a member's tag cannot be empty");
  std::string email = m.value("email", tag + "@kelvane.local");
  std::string id = m.value("id", std::string());
  if (!id.empty() && !is_uuid(id)) throw seed_error("a member's id must be a UUID");
  Member member = create_member(db, tag, email, m["password"].get<std::string>(), id);
  json profile{{"id", member.id}, {"tag", tag}};
  for (const char* key : {"name", "family", "color", "photo_url"}) {
    if (m.contains(key)) profile[key] = m[key];
  }
  insert_admin_row(db, *find_table("profiles"), profile);
  return member.id;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string demo_guide() {
  static const char* sections[][2] = {
      {"What the tracker records",
       "While you track, Kelvane Tracker records when you started and stopped, how many seconds of each "
       "ten-minute "
       "block you worked, how many mouse and keyboard events each minute saw (never which keys), and which "
       "application was in front, sampled every 15 seconds."},
      {"Screenshots",
       "Once in every ten-minute block the tracker takes one screenshot of all your screens at a random "
       "moment. "
       "You hear a short chime and can delete the latest screenshot while its block is still recording; the "
       "timer then goes back to the moment it was taken."},
      {"Time away",
       "After ten minutes without keyboard or mouse use the tracker asks, once you are back, whether that "
       "time "
       "was work. You decide: keep it, remove it, or remove half of it. Nobody is notified of your choice."},
      {"Where your data goes",
       "Everything is written to your computer first and uploaded to your workspace when the network allows. "
       "Your workspace owner sees your blocks, screenshots and totals on the website."},
      {"Your rights",
       "You can see all of your own data in My Activity on the website, delete screenshots there within "
       "three "
       "days, and ask your workspace owner to remove you from the workspace at any time."},
      {"When tracking stops",
       "Closing the window stops tracking. A session that a crash left open is closed the next time you sign "
       "in, "
       "at the last moment that had any recorded activity."},
  };
  std::string html =
      "<h2>Kelvane tracking guide</h2><p>Please read this guide to the end before you track.</p>";
  for (int round = 0; round < 2; ++round) {
    for (const auto& s : sections) {
      html += std::string("<h3>") + s[0] + (round ? " (in short)" : "") + "</h3><p>" + s[1] + "</p>";
    }
  }
  return html + "<p><b>By agreeing you confirm that you have read this guide.</b></p>";
}

// Ten minute records: a working pattern that varies with the block.
json demo_minutes(int seed, int reached_minutes) {
  json minutes = json::array();
  for (int i = 0; i < 10; ++i) {
    if (i >= reached_minutes) {
      minutes.push_back(json{{"m", 0}, {"k", 0}, {"q", {0, 0, 0, 0}}});
      continue;
    }
    int v = (seed * 7 + i * 13) % 17;
    bool idle = v == 3;
    json q = idle ? json{0, 0, 0, 0} : json{1, v % 3 ? 1 : 0, 1, v % 4 ? 1 : 0};
    minutes.push_back(json{{"m", idle ? 0 : 8 + v * 3}, {"k", idle ? 0 : 20 + v * 9}, {"q", q}});
  }
  return minutes;
}

void seed_demo_blocks(Db& db, const std::string& uid, const std::string& ws, const json& project,
                      int64_t start_ms, int count, const char* focus, const char* app_name) {
  std::string session = new_uuid();
  int64_t end_ms = start_ms + (count - 1) * 600'000LL + 420'000;
  insert_admin_row(db, *find_table("tracking_sessions"),
                   json{{"id", session},
                        {"workspace_id", ws},
                        {"user_id", uid},
                        {"started_at", stored_timestamp(start_ms)},
                        {"ended_at", stored_timestamp(end_ms)},
                        {"focus", focus},
                        {"project_id", project}});
  for (int seq = 0; seq < count; ++seq) {
    bool last = seq == count - 1;
    std::string id = session.substr(0, 32) + "000" + std::to_string(seq % 10);
    insert_admin_row(
        db, *find_table("activity_blocks"),
        json{{"id", id},
             {"workspace_id", ws},
             {"user_id", uid},
             {"started_at", stored_timestamp(start_ms + seq * 600'000LL)},
             {"focus", focus},
             {"project_id", project},
             {"duration_seconds", last ? 420 : 600},
             {"is_complete", true},
             {"session_id", session},
             {"seq", seq},
             {"active_app", app_name},
             {"minutes", demo_minutes(seq + static_cast<int>(start_ms / 600'000 % 5), last ? 7 : 10)}});
  }
}

// Who would have uploaded a seeded object, had a member done it: the
// block's member for a screenshot, the member of an avatar's folder, the
// workspace's owner for a logo. Storage reaches objects only with their uploader.
std::string uploader_of(Db& db, const std::string& bucket, const std::string& path) {
  std::string folder = path.substr(0, path.find('/'));
  const char* sql = bucket == "screenshots"       ? "SELECT user_id AS who FROM activity_blocks WHERE id = :f"
                    : bucket == "workspace-logos" ? "SELECT owner_id AS who FROM workspaces WHERE id = :f"
                                                  : nullptr;
  if (bucket == "avatars") return folder;
  if (!sql) return {};
  auto rows = db.query(sql, {{":f", folder}});
  return rows.empty() ? std::string() : as_text(rows.at(0, "who"));
}

}  // namespace

json seed_rows(App& app, const json& spec) {
  if (!spec.is_object()) throw seed_error("the seed is a JSON object");
  Db& db = *app.db;
  Transaction tx(db);
  json out{{"members", json::object()}, {"rows", json::object()}};
  if (spec.contains("members")) {
    for (const auto& m : spec["members"]) {
      std::string id = member_with_profile(db, m);
      std::string tag = m["tag"];
      out["members"][tag.front() == '@' ? tag.substr(1) : tag] = id;
    }
  }
  static const std::vector<std::pair<std::string, std::string>> lists = {
      {"workspaces", "workspaces"},
      {"workspace_members", "workspace_members"},
      {"memberships", "workspace_members"},
      {"projects", "projects"},
      {"consent_documents", "consent_documents"},
      {"tracking_sessions", "tracking_sessions"},
      {"sessions", "tracking_sessions"},
      {"activity_blocks", "activity_blocks"},
      {"blocks", "activity_blocks"},
      {"screenshots", "screenshots"},
      {"tracking_consents", "tracking_consents"},
      {"error_reports", "error_reports"}};
  for (const auto& [key, table] : lists) {
    if (!spec.contains(key)) continue;
    if (!spec[key].is_array()) throw seed_error(key + " must be a list");
    for (const auto& row : spec[key]) {
      if (!row.is_object()) throw seed_error(key + " holds objects");
      out["rows"][table].push_back(insert_admin_row(db, *find_table(table), row));
    }
  }
  if (spec.contains("objects")) {
    for (const auto& o : spec["objects"]) {
      std::string bucket = o.value("bucket", ""), path = o.value("path", "");
      if (!is_bucket(bucket) || !valid_object_name(path))
        throw seed_error("an object needs a known bucket and a valid path");
      std::string bytes = o.value("text", "");
      if (o.contains("base64")) {
        std::string b64 = o.value("base64", "");
        bytes.assign(b64.size(), '\0');
        size_t len = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                              b64.size(), "\n\r ", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
          throw seed_error("an object's base64 does not decode");
        }
        bytes.resize(len);
      }
      store_object(db, bucket, path, o.value("content_type", "application/octet-stream"), bytes,
                   o.contains("owner") ? o.value("owner", "") : uploader_of(db, bucket, path));
    }
  }
  tx.commit();
  return out;
}

// A release manifest naming the version this build runs, so the tracker's
// update check finds nothing newer instead of nothing at all. Written at
// every demo start: an update offered once with --publish is not offered
// again by a later start without it.
void seed_current_release(Db& db) {
  std::string version = kelvane::build::kVersion;
  json manifest{
      {"version", version},
      {"notes", "The version this build runs; devstack offers nothing newer."},
      {"pub_date", shown_timestamp(stored_timestamp(now_ms()))},
      {"url", "https://127.0.0.1:54322/storage/v1/object/public/downloads/kelvane-tracker-" + version},
      {"signature", ""}};
  store_object(db, "downloads", "latest.json", "application/json", manifest.dump(2), "");
}

std::string publish_release(App& app, const std::string& dir) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const fs::path manifest_path = fs::path(dir) / "latest.json";
  const std::string manifest_text = read(manifest_path);
  json manifest = json::parse(manifest_text, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
    throw std::runtime_error(manifest_path.string() + " is not a release manifest");

  Transaction tx(*app.db);
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "latest.json") continue;
    std::string type;
    if (name.ends_with(".run") || name.ends_with(".minisig")) {
      type = "application/octet-stream";
    } else if (name.ends_with(".deb")) {
      type = "application/vnd.debian.binary-package";
    } else if (name.ends_with(".png")) {
      type = "image/png";  // the screenshot the package's metainfo names
    } else {
      continue;
    }
    store_object(*app.db, "downloads", name, type, read(entry.path()), "");
  }
  store_object(*app.db, "downloads", "latest.json", "application/json", manifest_text, "");
  tx.commit();
  return manifest["version"].get<std::string>();
}

void seed_demo(App& app, const std::string& password) {
  Db& db = *app.db;
  seed_current_release(db);
  if (auto demo = find_member_by_tag(db, "demo")) {
    set_password(db, demo->id, password);
    return;
  }
  Transaction tx(db);
  std::string demo = member_with_profile(db, json{{"tag", "demo"},
                                                  {"password", password},
                                                  {"name", "Dana"},
                                                  {"family", "Demo"},
                                                  {"color", "#7C5CFF"}});
  std::string mira = member_with_profile(db, json{{"tag", "mira"},
                                                  {"password", random_token(18)},
                                                  {"name", "Mira"},
                                                  {"family", "Okafor"},
                                                  {"color", "#FF8A5B"}});
  std::string sam = member_with_profile(db, json{{"tag", "sam"},
                                                 {"password", random_token(18)},
                                                 {"name", "Sam"},
                                                 {"family", "Lindqvist"},
                                                 {"color", "#2EC4B6"}});
  auto workspace = [&](const std::string& owner, const char* name, const char* emoji, const char* tz,
                       int week_start, const char* code) {
    return insert_admin_row(db, *find_table("workspaces"),
                            json{{"name", name},
                                 {"emoji", emoji},
                                 {"owner_id", owner},
                                 {"timezone", tz},
                                 {"week_start_day", week_start},
                                 {"workspace_code", code}})["id"]
        .get<std::string>();
  };
  std::string studio = workspace(demo, "Design Studio", "🎨", "UTC+5:30", 1, "STUDIO-42");
  std::string freelance = workspace(demo, "Freelance", "🧰", "UTC", 1, "FREE-7");
  std::string product = workspace(mira, "Product Team", "🚀", "UTC+1", 1, "PRODUCT-9");
  std::string research = workspace(sam, "Research Lab", "🔬", "UTC-3:30", 0, "LAB-3");
  for (auto [ws, seat] : {std::pair{product, true}, std::pair{research, false}}) {
    insert_admin_row(db, *find_table("workspace_members"),
                     json{{"workspace_id", ws}, {"user_id", demo}, {"has_seat", seat}});
  }
  auto project = [&](const std::string& ws, const char* name, json client, const char* color,
                     bool archived = false) {
    return insert_admin_row(db, *find_table("projects"),
                            json{{"workspace_id", ws},
                                 {"name", name},
                                 {"client", client},
                                 {"color", color},
                                 {"archived", archived}})["id"];
  };
  json redesign = project(studio, "Website redesign", "Acme Co", "#FF6B6B");
  project(studio, "Brand refresh", "Northwind", "#4ECDC4");
  project(studio, "Internal tools", nullptr, "#FFD208");
  project(studio, "Spring campaign", "Acme Co", "#9B5DE5", true);
  project(freelance, "Portfolio site", nullptr, "#00BBF9");
  project(product, "Mobile app", "Contoso", "#5B8DEF");
  project(product, "API platform", nullptr, "#F15BB5");
  project(research, "User interviews", nullptr, "#06D6A0");

  std::string guide = demo_guide();
  insert_admin_row(db, *find_table("consent_documents"),
                   json{{"surface", "desktop-tracker"},
                        {"doc_type", "guide"},
                        {"version", "2.1"},
                        {"content", guide},
                        {"content_hash", sha256_hex(guide)},
                        {"is_active", true}});

  // Some finished work today and yesterday, so totals and My Activity show something.
  int64_t now = now_ms();
  int64_t today_start = now - 3 * 3'600'000LL;
  seed_demo_blocks(db, demo, studio, redesign, today_start - today_start % 600'000, 4, "Homepage hero",
                   "Figma");
  seed_demo_blocks(db, demo, studio, nullptr, now - 26 * 3'600'000LL, 6, "Design review notes", "Firefox");
  tx.commit();
}

}  // namespace devstack
