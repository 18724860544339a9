// Reading and writing table rows for a member, under the table's ownership
// policy: reads see only the member's rows, writes change only rows the
// member may change, and a new or changed row the member may not hold is
// refused with 403 (401 for the anonymous caller).
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app.hpp"
#include "auth/accounts.hpp"
#include "rest/query.hpp"

namespace devstack {

// The Prefer header's choices.
struct Prefer {
  std::string return_mode;  // "", "minimal", "representation"
  std::string resolution;   // "", "merge-duplicates", "ignore-duplicates"
};
Prefer parse_prefer(const httplib::Request& req);

nlohmann::json select_rows(App& app, const Caller& caller, const Query& q);
// Each of these answers the rows written (as select_rows shows them).
nlohmann::json insert_rows(App& app, const Caller& caller, const Query& q, const Prefer& prefer,
                           const nlohmann::json& body);
nlohmann::json update_rows(App& app, const Caller& caller, const Query& q, const nlohmann::json& body);
nlohmann::json delete_rows(App& app, const Caller& caller, const Query& q);

// Shapes full rows of q's table the way q's select asks.
nlohmann::json project_rows(App& app, const Caller& caller, const Query& q, const nlohmann::json& full_rows);

// The member's id as bound to ":uid" (NULL for the anonymous caller).
Value uid_value(const Caller& caller);

}  // namespace devstack
