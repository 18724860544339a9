// devstack's JSON request bodies: the text within the nesting limit, then
// each field of each row converted for its column as an insert does, and the
// stored value shown back as JSON. The first byte picks the table.
#include "db/values.hpp"
#include "fuzz_input.hpp"
#include "http/errors.hpp"
#include "lib/json_depth.hpp"

using namespace devstack;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& tables = all_tables();
  const Table& table = tables[data[0] % tables.size()];
  json body = kelvane::parse_json_within_depth<json>(kelvane::fuzz::as_text(data + 1, size - 1));
  if (body.is_discarded()) return 0;
  json rows = body.is_array() ? body : json::array({body});
  for (const json& row : rows) {
    if (!row.is_object()) continue;
    for (const auto& [key, value] : row.items()) {
      const Column* column = table.column(key);
      if (column == nullptr) continue;
      try {
        Value stored = json_to_value(table, *column, value);
        (void)value_to_json(*column, stored).dump(-1, ' ', false, json::error_handler_t::replace);
      } catch (const ApiError&) {
      } catch (const json::exception&) {
      }
    }
  }
  return 0;
}
