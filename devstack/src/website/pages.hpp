// The product website's pages that the tracker opens in the browser: sign-up,
// password help, workspaces, help (with the page about a blocked update),
// settings, downloads, and My Activity for one workspace, which shows the
// signed-in member's blocks of a chosen day.
#pragma once

#include "http/router.hpp"

namespace devstack {
void add_website_pages(App& app, Router& router);
// My Activity lives in its own file.
void add_my_activity(App& app, Router& router);
}  // namespace devstack
