#include "admin/admin.hpp"

#include "db/schema.hpp"
#include "db/values.hpp"
#include "http/errors.hpp"
#include "lib/json_depth.hpp"
#include "rest/query.hpp"
#include "seed/seed.hpp"
#include "storage/storage.hpp"
#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;

json body_of(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  bool too_deep = false;
  json body = kelvane::parse_json_within_depth<json>(req.body, &too_deep);
  if (too_deep) throw ApiError(400, json{{"error", std::string(kelvane::kJsonTooDeepMessage)}});
  if (body.is_discarded()) throw ApiError(400, json{{"error", "the body is not JSON"}});
  return body;
}

json settings_json(const Settings& s) {
  return json{{"access_token_lifetime", s.access_token_lifetime},
              {"free_mode", s.free_mode},
              {"refresh_reuse_ms", s.refresh_reuse_ms},
              {"password_check_ms", s.password_check_ms},
              {"clock", s.clock_ms ? json(shown_timestamp(stored_timestamp(*s.clock_ms))) : json(nullptr)}};
}

void apply_settings(App& app, const json& body) {
  if (!body.is_object()) throw ApiError(400, json{{"error", "settings are a JSON object"}});
  Settings next = app.settings();
  for (const auto& [key, value] : body.items()) {
    if (key == "access_token_lifetime" && value.is_number_integer() && value.get<int64_t>() >= 1 &&
        value.get<int64_t>() <= 7 * 86400) {
      next.access_token_lifetime = value.get<int>();
    } else if (key == "free_mode" && value.is_boolean()) {
      next.free_mode = value.get<bool>();
    } else if (key == "refresh_reuse_ms" && value.is_number_integer() && value.get<int64_t>() >= 0) {
      next.refresh_reuse_ms = value.get<int64_t>();
    } else if (key == "password_check_ms" && value.is_number_integer() && value.get<int64_t>() >= 0 &&
               value.get<int64_t>() <= 60000) {
      next.password_check_ms = value.get<int64_t>();
    } else if (key == "clock" && value.is_null()) {
      next.clock_ms.reset();
    } else if (key == "clock" && value.is_string() && parse_iso_ms(value.get<std::string>())) {
      next.clock_ms = parse_iso_ms(value.get<std::string>());
    } else {
      throw ApiError(400, json{{"error", "bad setting " + key + ": " + value.dump()}});
    }
  }
  app.update_settings([&](Settings& s) { s = next; });
}

}  // namespace

void add_admin_routes(App& app, Router& router) {
  router.post("/__admin/reset", [&app](const httplib::Request& req, httplib::Response& res) {
    json body = body_of(req);
    wipe_data(*app.db);
    app.faults.clear();
    app.log.clear();
    app.update_settings([&](Settings& s) {
      s = Settings{};
      s.access_token_lifetime = app.options.access_token_lifetime;
    });
    if (body.value("demo", false)) seed_demo(app, body.value("demo_password", std::string("demo-password")));
    send_json(res, 200, json{{"ok", true}});
  });

  router.post("/__admin/seed", [&app](const httplib::Request& req, httplib::Response& res) {
    send_json(res, 200, seed_rows(app, body_of(req)));
  });

  router.get("/__admin/faults", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, app.faults.list());
  });
  router.post("/__admin/faults", [&app](const httplib::Request& req, httplib::Response& res) {
    json body = body_of(req);
    json added = json::array();
    for (const auto& spec : body.is_array() ? body : json::array({body}))
      added.push_back(fault_to_json(app.faults.add(spec)));
    send_json(res, 201, body.is_array() ? added : added[0]);
  });
  router.del("/__admin/faults", [&app](const httplib::Request&, httplib::Response& res) {
    app.faults.clear();
    res.status = 204;
  });

  router.get("/__admin/settings", [&app](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, settings_json(app.settings()));
  });
  auto change_settings = [&app](const httplib::Request& req, httplib::Response& res) {
    apply_settings(app, body_of(req));
    send_json(res, 200, settings_json(app.settings()));
  };
  router.put("/__admin/settings", change_settings);
  router.patch("/__admin/settings", change_settings);

  router.get("/__admin/requests", [&app](const httplib::Request& req, httplib::Response& res) {
    int64_t since = 0;
    if (req.has_param("since")) since = std::atoll(req.get_param_value("since").c_str());
    send_json(res, 200, app.log.since(since));
  });
  router.del("/__admin/requests", [&app](const httplib::Request&, httplib::Response& res) {
    app.log.clear();
    res.status = 204;
  });

  // Every row of a table that matches the filters, whoever owns it.
  router.get(R"(/__admin/rows/([a-z_]+))", [&app](const httplib::Request& req, httplib::Response& res) {
    const Table* t = find_table(std::string(req.matches[1]));
    if (!t) throw ApiError(404, json{{"error", "no such table"}});
    Query q = parse_query(*t, req);
    Params params;
    auto rows =
        app.db->query("SELECT * FROM " + t->name + " WHERE " + filters_sql(q, params) + order_sql(q), params);
    json out = json::array();
    for (size_t i = 0; i < rows.size(); ++i) out.push_back(row_to_json(*t, rows, i));
    send_json(res, 200, out);
  });

  router.put(R"(/__admin/objects/([^/]+)/(.+))", [&app](const httplib::Request& req, httplib::Response& res) {
    const std::string bucket = req.matches[1], name = req.matches[2];
    if (!is_bucket(bucket) || !valid_object_name(name))
      throw ApiError(400, json{{"error", "bad bucket or name"}});
    std::string type = req.get_header_value("Content-Type");
    store_object(*app.db, bucket, name, type.empty() ? "application/octet-stream" : type, req.body, "");
    send_json(res, 200, json{{"Key", bucket + "/" + name}});
  });
  router.get("/__admin/objects", [&app](const httplib::Request& req, httplib::Response& res) {
    auto rows = app.db->query(
        "SELECT bucket, name, content_type, length(data) AS size, owner FROM storage_objects "
        "WHERE (:b IS NULL OR bucket = :b) ORDER BY bucket, name",
        {{":b", req.has_param("bucket") ? Value(req.get_param_value("bucket")) : Value(nullptr)}});
    json out = json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
      out.push_back(
          json{{"bucket", as_text(rows.at(i, "bucket"))},
               {"name", as_text(rows.at(i, "name"))},
               {"content_type", as_text(rows.at(i, "content_type"))},
               {"size", as_int(rows.at(i, "size"))},
               {"owner", is_null(rows.at(i, "owner")) ? json(nullptr) : json(as_text(rows.at(i, "owner")))}});
    }
    send_json(res, 200, out);
  });
}

}  // namespace devstack
