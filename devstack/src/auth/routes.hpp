// The Auth endpoints under /auth/v1: the token grant (refresh token, and
// e-mail with password), the signed-in user, and sign-out.
#pragma once

#include "http/router.hpp"

namespace devstack {
void add_auth_routes(App& app, Router& router);
}
