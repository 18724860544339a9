// Data put in place by the administrator rather than by members: the demo
// world that `make run` shows, and the rows tests seed through /__admin/seed.
// No ownership rule applies here; the values are still checked by column.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app.hpp"

namespace devstack {

// Seeds from a JSON object with any of:
//   members: [{tag, password, id?, email?, name?, family?, color?, photo_url?}]
//   workspaces, workspace_members (or memberships), projects, consent_documents,
//   tracking_sessions (or sessions), activity_blocks (or blocks), screenshots,
//   tracking_consents, error_reports: lists of rows, where "owner", "user" or
//   "member" may name a member by tag instead of giving owner_id / user_id;
//   objects: [{bucket, path, content_type?, text? | base64?}].
// Answers {members: {tag: id}, rows: {table: [rows as stored]}}.
nlohmann::json seed_rows(App& app, const nlohmann::json& spec);

// Adds the demo member "@demo" and its world when missing, and sets the demo
// password (every start, so the printed one always works).
void seed_demo(App& app, const std::string& password);

// Puts a release folder made by scripts/release (latest.json, the installer,
// its .minisig) into the public `downloads` bucket, replacing what is there,
// so the tracker's update check is offered that release. Answers the
// offered version; throws with the reason when the folder has no manifest.
std::string publish_release(App& app, const std::string& dir);

}  // namespace devstack
