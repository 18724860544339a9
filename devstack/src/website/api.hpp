// The product website's two endpoints for the desktop tracker:
// POST /api/desktop/login (tag and password → tokens) and
// POST /api/desktop/consent (records the member's agreement for a device).
#pragma once

#include "http/router.hpp"

namespace devstack {
void add_website_api_routes(App& app, Router& router);
}
