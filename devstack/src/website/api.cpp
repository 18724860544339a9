#include "website/api.hpp"

#include "auth/accounts.hpp"
#include "db/values.hpp"
#include "lib/json_depth.hpp"
#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;

std::string text_field(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, json{{"ok", false}, {"error", message}});
}

}  // namespace

void add_website_api_routes(App& app, Router& router) {
  router.post("/api/desktop/login", [&app](const httplib::Request& req, httplib::Response& res) {
    json body = kelvane::parse_json_within_depth<json>(req.body);
    if (!body.is_object()) return refuse(res, 400, "Enter your tag and password.");
    std::string tag = text_field(body, "tag");
    std::string password = text_field(body, "password");
    if (tag.empty() || password.empty()) return refuse(res, 400, "Enter your tag and password.");
    auto member = sign_in_with_tag(app, tag, password);
    if (!member) return refuse(res, 401, "Incorrect tag or password.");
    json answer = start_session(app, *member);
    answer["ok"] = true;
    send_json(res, 200, answer);
  });

  router.post("/api/desktop/consent", [&app](const httplib::Request& req, httplib::Response& res) {
    json body = kelvane::parse_json_within_depth<json>(req.body);
    if (!body.is_object()) return refuse(res, 400, "Could not save your agreement. Please try again.");
    auto caller = caller_from_token(app, text_field(body, "access_token"));
    if (!caller || !find_member_by_id(*app.db, caller->uid)) {
      return refuse(res, 401, "Your sign-in has expired. Please sign in again.");
    }
    std::string device = text_field(body, "device_id");
    std::string guide = text_field(body, "guide_version");
    if (device.empty() || guide.empty() || device.size() > 200 || guide.size() > 100) {
      return refuse(res, 400, "Could not save your agreement. Please try again.");
    }
    auto scrolled = body.find("scroll_completed");
    app.db->run(
        "INSERT INTO tracking_consents (id, user_id, device_id, surface, guide_version, policy_version, "
        "app_version, scroll_completed, shown_hash, created_at) "
        "VALUES (:id, :u, :d, 'desktop-first-launch', :g, :p, :a, :s, :h, :at)",
        {{":id", new_uuid()},
         {":u", caller->uid},
         {":d", device},
         {":g", guide},
         {":p", text_field(body, "policy_version")},
         {":a", text_field(body, "app_version")},
         {":s", int64_t{scrolled != body.end() && scrolled->is_boolean() && scrolled->get<bool>() ? 1 : 0}},
         {":h", text_field(body, "shown_hash")},
         {":at", stored_timestamp(now_ms())}});
    send_json(res, 200, json{{"ok", true}});
  });
}

}  // namespace devstack
