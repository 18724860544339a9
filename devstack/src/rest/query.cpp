#include "rest/query.hpp"

#include <algorithm>
#include <charconv>

#include "db/values.hpp"
#include "http/errors.hpp"
#include "util/text.hpp"

namespace devstack {
namespace {

ApiError parse_error(const std::string& message, const std::string& details = {}) {
  return rest_error(400, "PGRST100", message,
                    details.empty() ? nlohmann::json(nullptr) : nlohmann::json(details));
}

ApiError no_column(const Table& t, const std::string& name) {
  return rest_error(400, "42703", "column " + t.name + "." + name + " does not exist");
}

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Splits on commas that are outside parentheses and double quotes.
std::vector<std::string> split_top(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    if (depth < 0) throw parse_error("unbalanced parentheses in select", s);
    if (c == ',' && depth == 0 && !quoted) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (depth != 0 || quoted) throw parse_error("unbalanced parentheses or quotes", s);
  out.push_back(trim(cur));
  return out;
}

std::optional<int64_t> whole_number(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::vector<SelectItem> parse_select(const Table& t, const std::string& text) {
  std::vector<SelectItem> items;
  for (const auto& raw : split_top(text)) {
    if (raw.empty()) throw parse_error("empty item in select", text);
    if (raw == "*") {
      for (const auto& c : t.columns) items.push_back(SelectItem{c.name, &c, nullptr, {}});
      continue;
    }
    std::string item = raw, alias;
    auto colon = item.find(':');
    auto paren = item.find('(');
    if (colon != std::string::npos && (paren == std::string::npos || colon < paren)) {
      if (item.compare(colon, 2, "::") == 0) throw parse_error("casts are not supported", raw);
      alias = trim(item.substr(0, colon));
      item = trim(item.substr(colon + 1));
    }
    paren = item.find('(');
    if (paren == std::string::npos) {
      const Column* c = t.column(item);
      if (!c) throw no_column(t, item);
      items.push_back(SelectItem{alias.empty() ? item : alias, c, nullptr, {}});
      continue;
    }
    if (item.back() != ')') throw parse_error("malformed embedding", raw);
    std::string rel_name = trim(item.substr(0, paren));
    const Relation* rel = t.relation(rel_name);
    if (!rel) {
      throw rest_error(400, "PGRST200",
                       "Could not find a relationship between '" + t.name + "' and '" + rel_name +
                           "' in the schema cache");
    }
    const Table* related = find_table(rel->table);
    SelectItem embedded{alias.empty() ? rel_name : alias, nullptr, rel, {}};
    for (const auto& sub : split_top(item.substr(paren + 1, item.size() - paren - 2))) {
      if (sub == "*") {
        embedded.columns.clear();
        break;
      }
      if (sub.find('(') != std::string::npos)
        throw parse_error("only one level of embedding is supported", raw);
      const Column* c = related->column(sub);
      if (!c) throw no_column(*related, sub);
      embedded.columns.push_back(c);
    }
    items.push_back(std::move(embedded));
  }
  return items;
}

std::vector<std::string> parse_list(const std::string& text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')')
    throw parse_error("in. needs a list in parentheses", text);
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, was_quoted = false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      was_quoted = true;
    } else if (c == '\\' && quoted && i + 2 < text.size()) {
      cur += text[++i];
    } else if (c == ',' && !quoted) {
      out.push_back(was_quoted ? cur : trim(cur));
      cur.clear();
      was_quoted = false;
    } else {
      cur += c;
    }
  }
  if (quoted) throw parse_error("unterminated quote in list", text);
  if (!cur.empty() || was_quoted || !out.empty()) out.push_back(was_quoted ? cur : trim(cur));
  return out;
}

Filter parse_filter(const Table& t, const std::string& name, const std::string& expr) {
  const Column* c = t.column(name);
  if (!c) {
    if (name.find('.') != std::string::npos)
      throw parse_error("filters on embedded resources are not supported", name);
    throw no_column(t, name);
  }
  Filter f;
  f.column = c;
  std::string rest = expr;
  if (rest.rfind("not.", 0) == 0) {
    f.negate = true;
    rest = rest.substr(4);
  }
  auto dot = rest.find('.');
  if (dot == std::string::npos)
    throw parse_error("\"failed to parse filter (" + expr + ")\"", name + "=" + expr);
  f.op = rest.substr(0, dot);
  std::string value = rest.substr(dot + 1);
  static const std::vector<std::string> simple = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike"};
  if (std::find(simple.begin(), simple.end(), f.op) != simple.end()) {
    if (f.op == "like" || f.op == "ilike") {
      if (c->type != ColType::Text && c->type != ColType::Uuid)
        throw parse_error("like needs a text column", name);
      for (auto& ch : value) {
        if (ch == '*') ch = '%';
      }
      f.values.push_back(value);
    } else {
      f.values.push_back(text_to_value(t, *c, value));
    }
  } else if (f.op == "is") {
    if (value != "null" && value != "true" && value != "false") {
      throw parse_error("is. takes null, true or false", name + "=" + expr);
    }
    if (value != "null" && c->type != ColType::Bool)
      throw parse_error("is.true and is.false need a boolean column", name);
    f.is_value = value;
  } else if (f.op == "in") {
    for (const auto& item : parse_list(value)) f.values.push_back(text_to_value(t, *c, item));
  } else {
    throw parse_error("unknown operator " + f.op, name + "=" + expr);
  }
  return f;
}

std::vector<Order> parse_order(const Table& t, const std::string& text) {
  std::vector<Order> out;
  for (const auto& item : split_top(text)) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = item.find('.', start)) != std::string::npos; start = dot + 1) {
      parts.push_back(item.substr(start, dot - start));
    }
    parts.push_back(item.substr(start));
    Order o;
    o.column = t.column(parts[0]);
    if (!o.column) throw no_column(t, parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "asc") {
        o.desc = false;
      } else if (parts[i] == "desc") {
        o.desc = true;
      } else if (parts[i] == "nullsfirst") {
        o.nulls_first = true;
      } else if (parts[i] == "nullslast") {
        o.nulls_first = false;
      } else {
        throw parse_error("unknown order modifier " + parts[i], text);
      }
    }
    out.push_back(o);
  }
  return out;
}

}  // namespace

Query parse_query(const Table& t, const httplib::Request& req) {
  Query q;
  q.table = &t;
  for (const auto& [key, value] : req.params) {
    if (key == "select") {
      q.select = parse_select(t, value);
    } else if (key == "order") {
      q.order = parse_order(t, value);
    } else if (key == "limit" || key == "offset") {
      auto n = whole_number(value);
      if (!n) throw parse_error(key + " must be a whole number", value);
      (key == "limit" ? q.limit : q.offset) = *n;
    } else if (key == "on_conflict") {
      for (const auto& name : split_top(value)) {
        if (!t.column(name)) throw no_column(t, name);
        q.on_conflict.push_back(name);
      }
    } else if (key == "columns" || key == "apikey") {
      // Accepted and not needed: rows name their own columns; the key is checked as a header.
    } else {
      q.filters.push_back(parse_filter(t, key, value));
    }
  }
  return q;
}

std::string filters_sql(const Query& q, Params& params) {
  std::string sql;
  for (const auto& f : q.filters) {
    std::string one;
    const std::string& col = f.column->name;
    auto bind = [&](const Value& v) {
      std::string name = ":f" + std::to_string(params.size());
      params.emplace_back(name, v);
      return name;
    };
    if (f.op == "is") {
      one = f.is_value == "null" ? col + " IS NULL" : col + " IS " + (f.is_value == "true" ? "1" : "0");
    } else if (f.op == "in") {
      std::vector<std::string> list;
      for (const auto& v : f.values) list.push_back(bind(v));
      one = list.empty() ? "0" : col + " IN (" + join(list) + ")";
    } else {
      static const std::vector<std::pair<std::string, std::string>> ops = {
          {"eq", "="}, {"neq", "<>"}, {"gt", ">"},     {"gte", ">="},
          {"lt", "<"}, {"lte", "<="}, {"like", "LIKE"}};
      if (f.op == "ilike") {
        one = "lower(" + col + ") LIKE lower(" + bind(f.values[0]) + ")";
      } else {
        for (const auto& [name, sym] : ops) {
          if (name == f.op) one = col + " " + sym + " " + bind(f.values[0]);
        }
        if (f.op == "like") one += " ESCAPE '\\'";
      }
    }
    if (f.negate) one = "NOT (" + one + ")";
    sql += (sql.empty() ? "(" : " AND (") + one + ")";
  }
  return sql.empty() ? "1" : sql;
}

std::string order_sql(const Query& q) {
  std::string sql;
  for (const auto& o : q.order) {
    // Nulls sort as the hosted database sorts them: last going up, first going down.
    bool nulls_first = o.nulls_first.value_or(o.desc);
    sql += (sql.empty() ? " ORDER BY " : ", ") + o.column->name + (o.desc ? " DESC" : " ASC") +
           (nulls_first ? " NULLS FIRST" : " NULLS LAST");
  }
  return sql;
}

std::string scope_sql(const std::string& predicate) {
  return predicate.empty() ? "0" : "(" + predicate + ")";
}

}  // namespace devstack
