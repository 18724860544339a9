#include "rest/routes.hpp"

#include "http/errors.hpp"
#include "lib/json_depth.hpp"
#include "rest/tables.hpp"

namespace devstack {
namespace {

using nlohmann::json;

const Table& table_of(const httplib::Request& req) {
  const std::string name = req.matches[1];
  const Table* t = find_table(name);
  if (!t) {
    throw rest_error(404, "42P01", "relation \"public." + name + "\" does not exist");
  }
  return *t;
}

json parse_body(const httplib::Request& req) {
  bool too_deep = false;
  json body = kelvane::parse_json_within_depth<json>(req.body, &too_deep);
  if (too_deep) throw rest_error(400, "PGRST102", std::string(kelvane::kJsonTooDeepMessage));
  if (body.is_discarded() || !(body.is_object() || body.is_array())) {
    throw rest_error(400, "PGRST102", "Empty or invalid json");
  }
  return body;
}

bool wants_single_object(const httplib::Request& req) {
  return req.get_header_value("Accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

// Answers rows as a list, or as one object when the client asked for one.
void send_rows(const httplib::Request& req, httplib::Response& res, int status, const json& rows) {
  if (wants_single_object(req)) {
    if (rows.size() != 1) {
      throw rest_error(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                       "The result contains " + std::to_string(rows.size()) + " rows");
    }
    send_json(res, status, rows[0]);
    return;
  }
  send_json(res, status, rows);
  res.set_header("Content-Range", rows.empty() ? "*/*" : "0-" + std::to_string(rows.size() - 1) + "/*");
}

void answer_write(const httplib::Request& req, httplib::Response& res, const Prefer& prefer,
                  int status_with_rows, int status_without, const json& rows, App& app, const Caller& caller,
                  const Query& q) {
  if (!prefer.resolution.empty()) res.set_header("Preference-Applied", "resolution=" + prefer.resolution);
  if (prefer.return_mode == "representation") {
    send_rows(req, res, status_with_rows, project_rows(app, caller, q, rows));
  } else {
    res.status = status_without;
  }
}

}  // namespace

Prefer parse_prefer(const httplib::Request& req) {
  Prefer p;
  for (size_t i = 0; i < req.get_header_value_count("Prefer"); ++i) {
    std::string all = req.get_header_value("Prefer", i);
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      item.erase(0, item.find_first_not_of(' '));
      item.erase(item.find_last_not_of(' ') + 1);
      if (item.rfind("return=", 0) == 0) p.return_mode = item.substr(7);
      if (item.rfind("resolution=", 0) == 0) p.resolution = item.substr(11);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!p.resolution.empty() && p.resolution != "merge-duplicates" && p.resolution != "ignore-duplicates") {
    throw rest_error(400, "PGRST122", "Invalid preferences given with handling=strict",
                     "resolution must be merge-duplicates or ignore-duplicates");
  }
  return p;
}

void add_rest_routes(App& app, Router& router) {
  const std::string path = R"(/rest/v1/([A-Za-z0-9_]+))";
  router.get(path, [&app](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(app, req);
    Query q = parse_query(table_of(req), req);
    send_rows(req, res, 200, select_rows(app, caller, q));
  });
  router.post(path, [&app](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(app, req);
    Query q = parse_query(table_of(req), req);
    Prefer prefer = parse_prefer(req);
    json rows = insert_rows(app, caller, q, prefer, parse_body(req));
    answer_write(req, res, prefer, 201, 201, rows, app, caller, q);
  });
  router.patch(path, [&app](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(app, req);
    Query q = parse_query(table_of(req), req);
    Prefer prefer = parse_prefer(req);
    json rows = update_rows(app, caller, q, parse_body(req));
    answer_write(req, res, prefer, 200, 204, rows, app, caller, q);
  });
  router.del(path, [&app](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(app, req);
    Query q = parse_query(table_of(req), req);
    Prefer prefer = parse_prefer(req);
    json rows = delete_rows(app, caller, q);
    answer_write(req, res, prefer, 200, 204, rows, app, caller, q);
  });
}

}  // namespace devstack
