// The table API under /rest/v1/{table}: GET, POST (insert and upsert),
// PATCH and DELETE, for every table of the catalogue.
#pragma once

#include "http/router.hpp"

namespace devstack {
void add_rest_routes(App& app, Router& router);
}
