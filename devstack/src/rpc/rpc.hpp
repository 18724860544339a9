// The database functions under POST /rest/v1/rpc/{name}: is_free_mode,
// my_workspace_totals, mark_away and report_error. Arguments are a JSON
// object of p_ names; a call whose names fit no function answers 404, as the
// hosted API does.
#pragma once

#include "http/router.hpp"

namespace devstack {
void add_rpc_routes(App& app, Router& router);
}
