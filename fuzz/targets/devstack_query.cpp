// devstack's reading of the table API's query string: select with
// embedding, filters, order, limit, offset and on_conflict, checked against
// the catalogue and turned into SQL. The first byte picks the table; the rest
// is one "key=value" per line, as the HTTP layer hands the parameters over.
#include <httplib.h>

#include "db/values.hpp"
#include "fuzz_input.hpp"
#include "http/errors.hpp"
#include "rest/query.hpp"

using namespace devstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& tables = all_tables();
  const Table& table = tables[data[0] % tables.size()];
  httplib::Request req;
  const std::string_view rest = kelvane::fuzz::as_text(data + 1, size - 1);
  for (std::size_t start = 0; start < rest.size();) {
    std::size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view line = rest.substr(start, end - start);
    const std::size_t eq = line.find('=');
    req.params.emplace(std::string(line.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1)));
    start = end + 1;
  }
  try {
    Query q = parse_query(table, req);
    Params params;
    (void)filters_sql(q, params);
    (void)order_sql(q);
  } catch (const ApiError&) {
  } catch (const nlohmann::json::exception&) {  // an error answer quoting text that is not UTF-8
  }
  return 0;
}
