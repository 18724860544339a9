// My Activity: a member signs in with tag and password (the site keeps the
// sign-in in a cookie for 12 hours) and sees their own blocks of one
// workspace for a chosen day of the workspace's calendar: start, duration,
// the ten-minute strip, top application, focus and screenshot thumbnails.
#include <map>

#include "auth/accounts.hpp"
#include "auth/jwt.hpp"
#include "db/schema.hpp"
#include "db/values.hpp"
#include "rpc/calendar.hpp"
#include "storage/storage.hpp"
#include "util/time.hpp"
#include "website/html.hpp"
#include "website/pages.hpp"

namespace devstack {
namespace {

using nlohmann::json;

constexpr int64_t kWebSessionMs = 12 * 3'600'000LL;
constexpr const char* kCookie = "kelvane_web";

struct WebSession {
  std::string uid;
  int64_t expires_ms;
};

// Cookie digests → members. Used only under the database lock, like all handlers.
std::map<std::string, WebSession>& web_sessions() {
  static std::map<std::string, WebSession> sessions;
  return sessions;
}

std::string cookie_value(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  std::string key = std::string(kCookie) + "=";
  size_t pos = 0;
  while ((pos = cookies.find(key, pos)) != std::string::npos) {
    if (pos == 0 || cookies[pos - 1] == ' ' || cookies[pos - 1] == ';') {
      size_t end = cookies.find(';', pos);
      return cookies.substr(pos + key.size(),
                            end == std::string::npos ? std::string::npos : end - pos - key.size());
    }
    pos += key.size();
  }
  return {};
}

std::string signed_in_member(const httplib::Request& req) {
  std::string token = cookie_value(req);
  if (token.empty()) return {};
  auto it = web_sessions().find(sha256_base64url(token));
  if (it == web_sessions().end()) return {};
  if (it->second.expires_ms < now_ms()) {
    web_sessions().erase(it);
    return {};
  }
  return it->second.uid;
}

void send_page(httplib::Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  res.set_content(html_page(title, body), "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
}

std::string sign_in_form(const std::string& action, const std::string& error) {
  return "<h1>My Activity</h1><form class=\"card\" method=\"post\" action=\"" + html_escape(action) + "\">" +
         (error.empty() ? "" : "<p class=\"error\">" + html_escape(error) + "</p>") +
         "<p><label>Tag <input name=\"tag\" autocomplete=\"username\" required></label></p>"
         "<p><label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" "
         "required></label></p><p><button>Sign in</button></p></form>";
}

std::string clock_text(int64_t ms, int offset_minutes) {
  int64_t local = ms + offset_minutes * 60'000LL;
  int64_t in_day = ((local % 86'400'000) + 86'400'000) % 86'400'000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(in_day / 3'600'000),
                static_cast<int>(in_day / 60'000 % 60));
  return buf;
}

std::string duration_text(int64_t secs) {
  if (secs < 60) return std::to_string(secs) + "s";
  return std::to_string(secs / 60) + "m " + std::to_string(secs % 60) + "s";
}

std::string strip_html(const json& block) {
  const json& minutes = block["minutes"];
  int64_t duration = block.value("duration_seconds", int64_t{0});
  std::string out = "<span class=\"strip\">";
  for (int i = 0; i < 10; ++i) {
    json m = minutes.is_array() && static_cast<size_t>(i) < minutes.size() ? minutes[static_cast<size_t>(i)]
                                                                           : json();
    std::string cls = "idle", title = "minute " + std::to_string(i + 1);
    if (m.is_object() && m.value("x", false)) {
      cls = m.value("a", false) ? "cut away" : "cut";
      title += m.value("a", false) ? ": away" : ": cut";
    } else if (i * 60 >= duration) {
      cls = "empty";
    } else if (m.is_object()) {
      bool any = false;
      if (m.contains("q") && m["q"].is_array()) {
        for (const auto& q : m["q"]) any = any || (q.is_number() && q.get<double>() != 0);
      }
      int64_t mouse = m.value("m", int64_t{0}), keys = m.value("k", int64_t{0});
      if (any || mouse > 0 || keys > 0) cls = "active";
      title += ": " + std::to_string(mouse) + " mouse, " + std::to_string(keys) + " keys";
    }
    out += "<span class=\"cell " + cls + "\" title=\"" + html_escape(title) + "\"></span>";
  }
  return out + "</span>";
}

std::string activity_html(App& app, const std::string& uid, const std::string& ws_id, const json& ws,
                          int64_t day, const std::string& self) {
  int offset = tz_offset_minutes(ws.value("timezone", ""));
  Span span = local_day(day, offset);
  auto rows = app.db->query(
      "SELECT * FROM activity_blocks WHERE user_id = :uid AND workspace_id = :ws AND started_at >= :from "
      "AND started_at < :to ORDER BY started_at",
      {{":uid", uid},
       {":ws", ws_id},
       {":from", stored_timestamp(span.from_ms)},
       {":to", stored_timestamp(span.to_ms)}});
  const Table& blocks = *find_table("activity_blocks");
  auto member = find_member_by_id(*app.db, uid);
  std::string html = "<h1>My Activity — " + html_escape(ws.value("name", "")) + "</h1>";
  html += "<p class=\"muted\">Signed in as @" + html_escape(member ? member->tag : "?") + " · times in " +
          html_escape(ws.value("timezone", "UTC").empty() ? "UTC" : ws.value("timezone", "UTC")) +
          " · <a href=\"/logout\">Sign out</a></p>";
  html += "<form class=\"card\" method=\"get\" action=\"" + html_escape(self) +
          "\"><a href=\"?day=" + format_date(day - 1) +
          "\">← previous day</a> <input type=\"date\" name=\"day\" value=\"" + format_date(day) +
          "\"> <button>Show</button> <a href=\"?day=" + format_date(day + 1) + "\">next day →</a></form>";
  int64_t total = 0;
  std::string list;
  for (size_t i = 0; i < rows.size(); ++i) {
    json b = row_to_json(blocks, rows, i);
    int64_t secs = b.value("duration_seconds", int64_t{0});
    total += secs;
    auto start = parse_iso_ms(b.value("started_at", ""));
    list += "<div class=\"card block\"><b>" + clock_text(start.value_or(0), offset) + "</b><span>" +
            duration_text(secs) + (b.value("is_complete", false) ? "" : " · recording") + "</span>" +
            strip_html(b);
    std::string top = b["active_app"].is_string() ? b["active_app"].get<std::string>() : "—";
    std::string focus = b["focus"].is_string() && !b["focus"].get<std::string>().empty()
                            ? b["focus"].get<std::string>()
                            : "—";
    list +=
        "<span class=\"meta\">Top app: " + html_escape(top) + " · Focus: " + html_escape(focus) + "</span>";
    auto shots = app.db->query("SELECT image_path, thumb_path FROM screenshots WHERE block_id = :b",
                               {{":b", b.value("id", "")}});
    if (!shots.empty()) {
      list += "<span class=\"shots\">";
      for (size_t s = 0; s < shots.size(); ++s) {
        std::string thumb = as_text(shots.at(s, "thumb_path")), image = as_text(shots.at(s, "image_path"));
        if (!valid_object_name(thumb)) continue;
        std::string full = valid_object_name(image) ? image : thumb;
        list += "<a href=\"/storage/v1" + html_escape(signed_path(app, "screenshots", full, 3600)) +
                "\"><img alt=\"Screenshot\" src=\"/storage/v1" +
                html_escape(signed_path(app, "screenshots", thumb, 3600)) + "\"></a>";
      }
      list += "</span>";
    }
    list += "</div>";
  }
  html += "<p><b>" + std::to_string(total / 3600) + "h " + std::to_string(total / 60 % 60) + "m</b> in " +
          std::to_string(rows.size()) + " block" + (rows.size() == 1 ? "" : "s") + " on " + format_date(day) +
          "</p>";
  return html + (list.empty() ? "<p class=\"muted\">No tracked time on this day.</p>" : list);
}

}  // namespace

void add_my_activity(App& app, Router& router) {
  const std::string path = R"(/workspaces/([0-9A-Fa-f-]{36})/myactivity)";
  router.get(path, [&app](const httplib::Request& req, httplib::Response& res) {
    std::string ws_id = req.matches[1];
    std::string self = "/workspaces/" + ws_id + "/myactivity";
    std::string uid = signed_in_member(req);
    if (uid.empty()) return send_page(res, 200, "My Activity", sign_in_form(req.target, ""));
    for (auto& c : ws_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto rows = app.db->query("SELECT * FROM workspaces WHERE id = :id", {{":id", ws_id}});
    if (rows.empty() || !is_workspace_member(*app.db, uid, ws_id)) {
      return send_page(
          res, 404, "My Activity",
          "<h1>My Activity</h1><p class=\"error\">This workspace does not exist or you are not in it.</p>"
          "<p><a href=\"/logout\">Sign in as someone else</a></p>");
    }
    json ws = row_to_json(*find_table("workspaces"), rows, 0);
    int offset = tz_offset_minutes(ws.value("timezone", ""));
    int64_t day = local_day_of(app.calendar_now_ms(), offset);
    if (req.has_param("day")) {
      auto chosen = parse_date_days(req.get_param_value("day"));
      if (!chosen) return send_page(res, 400, "My Activity", "<p class=\"error\">That is not a date.</p>");
      day = *chosen;
    }
    send_page(res, 200, "My Activity", activity_html(app, uid, ws_id, ws, day, self));
  });

  router.post(path, [&app](const httplib::Request& req, httplib::Response& res) {
    auto member = sign_in_with_tag(app, req.get_param_value("tag"), req.get_param_value("password"));
    if (!member)
      return send_page(res, 401, "My Activity", sign_in_form(req.target, "Incorrect tag or password."));
    std::string token = random_token(32);
    web_sessions()[sha256_base64url(token)] = WebSession{member->id, now_ms() + kWebSessionMs};
    res.status = 303;
    res.set_header("Location", req.target);
    res.set_header("Set-Cookie",
                   std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
  });

  router.get("/logout", [](const httplib::Request& req, httplib::Response& res) {
    std::string token = cookie_value(req);
    if (!token.empty()) web_sessions().erase(sha256_base64url(token));
    res.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    send_page(res, 200, "Signed out",
              "<h1>Signed out</h1><p>Open My Activity from the tracker to sign in again.</p>");
  });
}

}  // namespace devstack
