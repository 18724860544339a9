#include "website/pages.hpp"

#include "website/html.hpp"

namespace devstack {
namespace {

void send_html(httplib::Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  res.set_content(html_page(title, body), "text/html; charset=utf-8");
}

struct StaticPage {
  const char* path;
  const char* title;
  const char* body;
};

const StaticPage kPages[] = {
    {"/", "Kelvane",
     "<h1>Kelvane</h1><p>Time tracking for teams, on this machine served by devstack.</p><ul>"
     "<li><a href=\"/workspaces\">Your workspaces</a></li><li><a href=\"/signup\">Create an account</a></li>"
     "<li><a href=\"/help\">Help center</a></li><li><a href=\"/desktop\">Desktop tracker</a></li></ul>"},
    {"/signup", "Create an account",
     "<h1>Create an account</h1><div class=\"card\"><p>Accounts on this local server are made by its "
     "administrator: start devstack with <code>--demo</code> for the demo member, or seed members in "
     "tests.</p>"
     "</div>"},
    {"/forgot-password", "Forgot password",
     "<h1>Forgot your password?</h1><div class=\"card\"><p>On this local server the demo password is printed "
     "in the terminal each time devstack starts.</p></div>"},
    {"/workspaces", "Workspaces",
     "<h1>Workspaces</h1><div class=\"card\"><p>Create a workspace, or join your team with the code your "
     "manager "
     "sent you. Your own time is in <b>My Activity</b> of each workspace.</p></div>"},
    {"/help", "Help center",
     "<h1>Help center</h1><div class=\"card\"><ul><li><a "
     "href=\"/help/windows-blocked-the-tracker-update-or-install-"
     "smart-app-control\">The system blocked the tracker update or install</a></li>"
     "<li><a href=\"/settings#delete\">Delete my screenshots</a></li></ul></div>"},
    {"/help/windows-blocked-the-tracker-update-or-install-smart-app-control", "The update was blocked",
     "<h1>The system blocked the tracker update or install</h1><div class=\"card\"><p>Some systems stop "
     "installers they do not know yet (on Windows this is <b>Smart App Control</b>). Your tracker keeps "
     "working on "
     "its current version.</p><ol><li>Download the newest installer from <a href=\"/desktop\">the download "
     "page</a>."
     "</li><li>Run it and confirm that you trust it.</li><li>Start the tracker again; your unsent time "
     "uploads by "
     "itself.</li></ol></div>"},
    {"/settings", "Settings",
     "<h1>Settings</h1><div class=\"card\" id=\"delete\"><h2>Delete my screenshots</h2><p>You can delete "
     "your own "
     "screenshots of the last three days in My Activity; your workspace decides whether the whole block or "
     "only "
     "that minute is removed.</p></div>"},
    {"/desktop", "Desktop tracker",
     "<h1>Kelvane Tracker for the desktop</h1><div class=\"card\"><p>The newest release is described by "
     "<code>/storage/v1/object/public/downloads/latest.json</code>.</p></div>"},
};

}  // namespace

void add_website_pages(App& app, Router& router) {
  for (const auto& page : kPages) {
    router.get(page.path, [page](const httplib::Request&, httplib::Response& res) {
      send_html(res, 200, page.title, page.body);
    });
  }
  // Any other help article: a page that says what was asked for.
  router.get(R"(/help/([A-Za-z0-9_-]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string slug = req.matches[1];
    send_html(res, 200, "Help",
              "<h1>Help</h1><div class=\"card\"><p>The article <code>" + html_escape(slug) +
                  "</code> is not on this local server.</p><p><a href=\"/help\">Help center</a></p></div>");
  });
  add_my_activity(app, router);
}

}  // namespace devstack
