// Conversions between JSON (what clients send and receive), query-string text
// (filter values) and SQLite values, by column type. Anything that does not
// fit its column is refused with a 400 answer naming the column and value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace devstack {

// A JSON value from a request body, for column `c` of `table`.
Value json_to_value(const Table& table, const Column& c, const nlohmann::json& v);
// A filter value from the query string.
Value text_to_value(const Table& table, const Column& c, std::string_view text);
// A stored value as the client sees it.
nlohmann::json value_to_json(const Column& c, const Value& v);
// What an insert gives a column it left out; `uid` is the member (or empty).
Value default_value(const Column& c, const std::string& uid);

// A SQLite row (columns in catalogue order) as a JSON object of every column.
nlohmann::json row_to_json(const Table& table, const Rows& rows, size_t i);

std::string new_uuid();
bool is_uuid(std::string_view s);

}  // namespace devstack
