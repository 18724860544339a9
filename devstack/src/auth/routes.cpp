#include "auth/routes.hpp"

#include "auth/accounts.hpp"
#include "http/errors.hpp"
#include "lib/json_depth.hpp"

namespace devstack {
namespace {

using nlohmann::json;

json body_object(const httplib::Request& req) {
  bool too_deep = false;
  json body = kelvane::parse_json_within_depth<json>(req.body, &too_deep);
  if (too_deep) throw auth_error(400, "bad_json", std::string(kelvane::kJsonTooDeepMessage));
  if (!body.is_object()) throw auth_error(400, "bad_json", "Could not parse request body as JSON");
  return body;
}

std::string text_field(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void add_auth_routes(App& app, Router& router) {
  router.post("/auth/v1/token", [&app](const httplib::Request& req, httplib::Response& res) {
    require_apikey(app, req);
    std::string grant = req.get_param_value("grant_type");
    json body = body_object(req);
    if (grant == "refresh_token") {
      send_json(res, 200, refresh_session(app, text_field(body, "refresh_token")));
    } else if (grant == "password") {
      auto member = sign_in_with_email(app, text_field(body, "email"), text_field(body, "password"));
      if (!member) {
        throw auth_error(400, "invalid_credentials", "Invalid login credentials");
      }
      send_json(res, 200, start_session(app, *member));
    } else {
      throw auth_error(400, "unsupported_grant_type",
                       "Unsupported grant type: use refresh_token or password");
    }
  });

  router.get("/auth/v1/user", [&app](const httplib::Request& req, httplib::Response& res) {
    Caller c = identify(app, req);
    if (!c.signed_in()) throw auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
    auto member = find_member_by_id(*app.db, c.uid);
    if (!member) throw auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
    send_json(res, 200, user_json(*member));
  });

  router.post("/auth/v1/logout", [&app](const httplib::Request& req, httplib::Response& res) {
    Caller c = identify(app, req);
    if (!c.signed_in()) throw auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
    revoke_session(app, c.session_id);
    res.status = 204;
  });
}

}  // namespace devstack
