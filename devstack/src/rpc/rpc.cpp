#include "rpc/rpc.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "auth/accounts.hpp"
#include "db/schema.hpp"
#include "db/values.hpp"
#include "http/errors.hpp"
#include "lib/json_depth.hpp"
#include "rpc/calendar.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;

struct Function {
  std::set<std::string> args;      // every argument the function takes
  std::set<std::string> required;  // those without a default
  std::function<void(App&, const Caller&, const httplib::Request&, const json&, httplib::Response&)> run;
};

ApiError denied(const Caller& c, const std::string& what) {
  return rest_error(c.signed_in() ? 403 : 401, "42501", what);
}

std::string uuid_arg(const json& args, const char* name) {
  const json& v = args.at(name);
  if (!v.is_string() || !is_uuid(v.get<std::string>())) {
    throw rest_error(400, "22P02", "invalid input syntax for type uuid: " + v.dump());
  }
  std::string s = v.get<std::string>();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string text_arg(const json& args, const char* name, size_t limit) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return {};
  std::string s = it->is_string() ? it->get<std::string>() : it->dump();
  if (s.size() > limit) s.resize(limit);
  return s;
}

void free_mode(App& app, const Caller&, const httplib::Request&, const json&, httplib::Response& res) {
  send_json(res, 200, app.settings().free_mode);
}

void workspace_totals(App& app, const Caller& c, const httplib::Request&, const json& args,
                      httplib::Response& res) {
  if (!c.signed_in()) throw denied(c, "permission denied for function my_workspace_totals");
  std::string ws = uuid_arg(args, "p_workspace");
  Db& db = *app.db;
  if (!is_workspace_member(db, c.uid, ws)) throw denied(c, "not a member of this workspace");
  auto w = db.query("SELECT timezone, week_start_day FROM workspaces WHERE id = :ws", {{":ws", ws}});
  CalendarSpans spans = spans_at(app.calendar_now_ms(), tz_offset_minutes(as_text(w.at(0, "timezone"))),
                                 static_cast<int>(as_int(w.at(0, "week_start_day"))));
  // A block counts in the span its start falls in; the seconds are summed
  // first and then given in whole minutes.
  auto minutes = [&](const Span& s) {
    auto r = db.query(
        "SELECT COALESCE(SUM(duration_seconds), 0) AS secs FROM activity_blocks "
        "WHERE user_id = :uid AND workspace_id = :ws AND started_at >= :from AND started_at < :to",
        {{":uid", c.uid},
         {":ws", ws},
         {":from", stored_timestamp(s.from_ms)},
         {":to", stored_timestamp(s.to_ms)}});
    return as_int(r.at(0, "secs")) / 60;
  };
  send_json(res, 200,
            json::array({json{{"today_minutes", minutes(spans.day)},
                              {"week_minutes", minutes(spans.week)},
                              {"month_minutes", minutes(spans.month)}}}));
}

// Which minute of a block an instant falls in, counting only the time the
// block really ran: spans given back by a screenshot deletion before that
// instant move the block's minutes later.
int minute_of(const json& block, int64_t at_ms) {
  auto start = parse_iso_ms(block.value("started_at", ""));
  if (!start) return -1;
  int64_t offset = at_ms - *start;
  if (block.contains("gaps") && block["gaps"].is_array()) {
    for (const auto& g : block["gaps"]) {
      if (!g.is_object() || !g.contains("from") || !g.contains("to") || !g["from"].is_string() ||
          !g["to"].is_string())
        continue;
      auto from = parse_iso_ms(g["from"].get<std::string>()), to = parse_iso_ms(g["to"].get<std::string>());
      if (from && to && *to <= at_ms && *to > *from) offset -= *to - *from;
    }
  }
  return static_cast<int>(std::clamp<int64_t>(offset / 60'000, 0, 9));
}

void mark_away(App& app, const Caller& c, const httplib::Request&, const json& args, httplib::Response& res) {
  if (!c.signed_in()) throw denied(c, "permission denied for function mark_away");
  std::string id = uuid_arg(args, "p_block");
  const json& idx = args.at("p_idx");
  std::set<int> cut;
  if (!idx.is_array()) throw rest_error(400, "22023", "p_idx must be a list of minute indexes from 0 to 9");
  for (const auto& i : idx) {
    if (!i.is_number_integer() || i.get<int64_t>() < 0 || i.get<int64_t>() > 9) {
      throw rest_error(400, "22023", "p_idx must be a list of minute indexes from 0 to 9");
    }
    cut.insert(i.get<int>());
  }
  Db& db = *app.db;
  const Table& blocks = *find_table("activity_blocks");
  Transaction tx(db);
  // Another member's block, or one in a workspace the member has left,
  // answers as one that is not there: the answer tells nothing of others' blocks.
  auto rows = db.query("SELECT * FROM activity_blocks WHERE id = :id AND user_id = :uid",
                       {{":id", id}, {":uid", c.uid}});
  if (rows.empty()) throw rest_error(404, "P0002", "block not found");
  json block = row_to_json(blocks, rows, 0);
  if (!is_workspace_member(db, c.uid, block["workspace_id"].get<std::string>()))
    throw rest_error(404, "P0002", "block not found");

  json minutes = block["minutes"].is_array() ? block["minutes"] : json::array();
  while (minutes.size() < 10) minutes.push_back(json{{"m", 0}, {"k", 0}, {"q", {0, 0, 0, 0}}});
  int newly_cut = 0;
  for (int i : cut) {
    const json& m = minutes[static_cast<size_t>(i)];
    if (m.is_object() && m.value("x", false)) continue;  // already cut: nothing more to take off
    minutes[static_cast<size_t>(i)] = json{{"m", 0}, {"k", 0}, {"q", {0, 0, 0, 0}}, {"x", true}, {"a", true}};
    ++newly_cut;
  }
  int64_t duration = std::max<int64_t>(0, block["duration_seconds"].get<int64_t>() - 60LL * newly_cut);
  // A block left with half a minute or less is gone, as it is in the tracker.
  bool gone = duration <= 30;

  json paths = json::array();
  auto shots = db.query(
      "SELECT id, image_path, thumb_path, captured_at FROM screenshots WHERE block_id = :id", {{":id", id}});
  for (size_t i = 0; i < shots.size(); ++i) {
    auto at = parse_iso_ms(as_text(shots.at(i, "captured_at")));
    bool in_cut_minute = at && cut.count(minute_of(block, *at));
    if (!gone && !in_cut_minute) continue;
    for (const char* col : {"image_path", "thumb_path"}) {
      if (!is_null(shots.at(i, col))) paths.push_back(as_text(shots.at(i, col)));
    }
    db.run("DELETE FROM screenshots WHERE id = :id", {{":id", as_text(shots.at(i, "id"))}});
  }
  if (gone) {
    db.run("DELETE FROM activity_blocks WHERE id = :id", {{":id", id}});
  } else {
    db.run("UPDATE activity_blocks SET minutes = :m, duration_seconds = :d, updated_at = :now WHERE id = :id",
           {{":m", minutes.dump()}, {":d", duration}, {":now", stored_timestamp(now_ms())}, {":id", id}});
  }
  tx.commit();
  send_json(res, 200, json{{"paths", paths}, {"removed", gone}, {"duration_seconds", gone ? 0 : duration}});
}

// Reports a minute from one member, or from one device id of the anonymous caller.
constexpr int kErrorReportsPerMinute = 30;

void report_error(App& app, const Caller& c, const httplib::Request& req, const json& args,
                  httplib::Response& res) {
  std::string device = req.get_header_value("x-kelvane-device").substr(0, 200);
  Transaction tx(*app.db);
  const std::string since = stored_timestamp(now_ms() - 60'000);
  auto recent =
      c.signed_in()
          ? app.db->query(
                "SELECT COUNT(*) AS n FROM error_reports WHERE user_id = :u AND created_at > :since",
                {{":u", c.uid}, {":since", since}})
          : app.db->query(
                "SELECT COUNT(*) AS n FROM error_reports "
                "WHERE user_id IS NULL AND device_id = :dev AND created_at > :since",
                {{":dev", device}, {":since", since}});
  if (as_int(recent.at(0, "n")) >= kErrorReportsPerMinute) {
    throw rest_error(429, "PT429", "too many error reports");
  }
  app.db->run(
      "INSERT INTO error_reports (id, user_id, source, message, stack, url, app, device_id, device_name, "
      "device_os, "
      "created_at) VALUES (:id, :u, :src, :msg, :stack, :url, :app, :dev, :name, :os, :at)",
      {{":id", new_uuid()},
       {":u", c.signed_in() ? Value(c.uid) : Value(nullptr)},
       {":src", text_arg(args, "p_source", 100)},
       {":msg", text_arg(args, "p_message", 2000)},
       {":stack", text_arg(args, "p_stack", 8000)},
       {":url", text_arg(args, "p_url", 500)},
       {":app", text_arg(args, "p_app", 200)},
       {":dev", device},
       {":name", req.get_header_value("x-kelvane-device-name").substr(0, 400)},
       {":os", req.get_header_value("x-kelvane-os").substr(0, 200)},
       {":at", stored_timestamp(now_ms())}});
  tx.commit();
  res.status = 204;
}

const std::map<std::string, Function>& functions() {
  static const std::map<std::string, Function> table = {
      {"is_free_mode", {{}, {}, free_mode}},
      {"my_workspace_totals", {{"p_workspace"}, {"p_workspace"}, workspace_totals}},
      {"mark_away", {{"p_block", "p_idx"}, {"p_block", "p_idx"}, mark_away}},
      {"report_error", {{"p_source", "p_message", "p_stack", "p_url", "p_app"}, {"p_message"}, report_error}},
  };
  return table;
}

}  // namespace

void add_rpc_routes(App& app, Router& router) {
  router.post(R"(/rest/v1/rpc/([A-Za-z0-9_]+))", [&app](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(app, req);
    const std::string name = req.matches[1];
    bool too_deep = false;
    json args =
        req.body.empty() ? json::object() : kelvane::parse_json_within_depth<json>(req.body, &too_deep);
    if (too_deep) throw rest_error(400, "PGRST102", std::string(kelvane::kJsonTooDeepMessage));
    if (!args.is_object()) throw rest_error(400, "PGRST102", "Empty or invalid json");
    auto it = functions().find(name);
    bool fits = it != functions().end();
    if (fits) {
      for (const auto& [key, value] : args.items()) fits = fits && it->second.args.count(key);
      for (const auto& key : it->second.required) fits = fits && args.contains(key);
    }
    if (!fits) {
      std::vector<std::string> given;
      for (const auto& [key, value] : args.items()) given.push_back(key);
      throw rest_error(
          404, "PGRST202",
          "Could not find the function public." + name + "(" + join(given) + ") in the schema cache");
    }
    it->second.run(app, caller, req, args, res);
  });
}

}  // namespace devstack
