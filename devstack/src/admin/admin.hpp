// /__admin/*, only with --test-admin: reset and seed the data, fault rules,
// settings (access-token lifetime, free mode, refresh reuse window, a fixed
// calendar clock), the log of received requests, and direct reads of rows and
// objects for assertions. Without the flag these paths do not exist.
#pragma once

#include "http/router.hpp"

namespace devstack {
void add_admin_routes(App& app, Router& router);
}
