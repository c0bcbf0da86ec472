/*
 * Turns the query parameters of a table request into pieces of SQL: a select list, a condition, an
 * ORDER BY clause and a limit with offset. Column names are looked up in the TableInfo and then
 * quoted, while filter values go into the caller's Params, so the condition text and that Params
 * object belong together. Input that can't be parsed or names an unknown column throws a RestError
 * with status 400. Nothing here runs a query; the pieces are returned for the caller to assemble.
 */
#include "rest_query.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace qvb {
namespace {

// where_clause skips these keys; every other key is read as a filter on a column.
const std::set<std::string> kReserved = {"select", "order",       "limit",
                                         "offset", "on_conflict", "columns"};

// Removes one outer pair of quotes and leaves backslash escapes inside as they are. The size check
// keeps a lone quote character from counting as both ends.
std::string trim_quotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
    s = s.substr(1, s.size() - 2);
  return s;
}

// Splits on commas outside double quotes and parentheses.
std::vector<std::string> split_top(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escaped character inside quotes is copied together with its backslash, so "a\",b" stays
    // one piece: the middle quote doesn't end the quoting.
    if (quoted && c == '\\' && i + 1 < text.size()) {
      cur += c;
      cur += text[++i];
      continue;
    }
    if (c == '"')
      quoted = !quoted;
    else if (!quoted && c == '(')
      ++depth;
    else if (!quoted && c == ')')
      --depth;
    if (c == ',' && !quoted && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Empty text gives no pieces, but a trailing comma gives a last empty one: "a," becomes "a" and
  // "". Callers decide whether to skip empty pieces.
  if (!cur.empty() || !out.empty())
    out.push_back(cur);
  return out;
}

const ColumnInfo& column_of(const TableInfo& table, const std::string& name, bool write = false) {
  const ColumnInfo* c = table.find(name);
  if (!c)
    throw unknown_column(table, name, write);
  return *c;
}

// The alias goes into the SQL unquoted, so it must be a plain identifier chosen by the calling
// code, not request text.
std::string qualified(const std::string& alias, const std::string& column) {
  return alias.empty() ? quote_ident(column) : alias + "." + quote_ident(column);
}

struct SelectItem {
  std::string alias;
  std::string column;  // "*" for all
};

std::vector<SelectItem> parse_select(const TableInfo& table, const std::string& select) {
  std::vector<SelectItem> items;
  const std::string text = select.empty() ? "*" : select;
  for (std::string part : split_top(text)) {
    if (part.empty())
      continue;
    // This must come before the search for a single colon, which would otherwise read "a::text" as
    // column ":text" renamed to "a".
    if (part.find('(') != std::string::npos || part.find("->") != std::string::npos ||
        part.find("::") != std::string::npos)
      throw RestError(400, "PGRST100", "unsupported select item \"" + part + "\"",
                      "this server selects plain columns, optionally renamed as alias:column");
    std::string alias;
    // "n:name" selects column name as n. A part that starts with a quote is taken whole as a
    // column name, so a colon inside the quotes doesn't split it.
    if (auto colon = part.find(':'); colon != std::string::npos && part.front() != '"') {
      alias = trim_quotes(part.substr(0, colon));
      part = part.substr(colon + 1);
    }
    const std::string column = trim_quotes(part);
    if (column == "*") {
      items.push_back({"", "*"});
      continue;
    }
    column_of(table, column);
    items.push_back({alias.empty() ? column : alias, column});
  }
  return items;
}

// A select list may name a column more than once, under other names, so that each
// row of the answer repeats it: a list a few kilobytes long would make the answer at
// the row cap many megabytes. It names at most this many times the table's columns
// ("*" counting as all of them).
constexpr std::size_t kSelectItemsPerColumn = 2;

std::string build_list(const TableInfo& table, const std::string& select,
                       const std::string& alias) {
  std::vector<std::string> parts;
  // With 5 columns the limit is 10, and the eleventh expression throws. The limit counts all the
  // table's columns, though "*" adds just those with can_select.
  const std::size_t most = kSelectItemsPerColumn * table.columns.size();
  const auto add = [&](std::string expr) {
    if (parts.size() == most)
      throw RestError(400, "PGRST100",
                      "the select list names more than " + std::to_string(most) +
                          " columns, twice the columns of '" + table.name + "'",
                      "", "Name each column once.");
    parts.push_back(std::move(expr));
  };
  for (const auto& item : parse_select(table, select)) {
    if (item.column == "*") {
      for (const auto& c : table.columns)
        if (c.can_select)
          add(qualified(alias, c.name));
      continue;
    }
    std::string expr = qualified(alias, item.column);
    if (item.alias != item.column)
      expr += " AS " + quote_ident(item.alias);
    add(std::move(expr));
  }
  // Reached when the list holds nothing but commas, or when "*" meets a table without selectable
  // columns.
  if (parts.empty())
    throw RestError(400, "PGRST100", "the select list names no readable column");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i ? ", " : "") + parts[i];
  return out;
}

// in.(a,"b,c") -> a Postgres array literal {"a","b,c"}.
std::string array_literal(const std::string& list) {
  if (list.size() < 2 || list.front() != '(' || list.back() != ')')
    throw RestError(400, "PGRST100", "\"in\" needs a parenthesised list, got \"" + list + "\"");
  std::string out = "{";
  bool first = true;
  // "()" has no elements and yields "{}", so the = ANY test matches no row.
  for (const std::string& raw : split_top(list.substr(1, list.size() - 2))) {
    std::string v = raw;
    // Undoes the request's own quoting first, so that the escaping below starts from the plain
    // value and doesn't double it. The bound on i + 2 keeps the closing quote from being taken as
    // an escaped character.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string unq;
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size())
          ++i;
        unq += v[i];
      }
      v = unq;
    }
    out += first ? "" : ",";
    first = false;
    // Every element is quoted, since Postgres would read a bare NULL as a null and drop
    // surrounding spaces.
    out += '"';
    for (char c : v) {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// Only * is translated; % and _ already in the value keep their meaning as LIKE wildcards.
std::string like_pattern(std::string v) {
  std::replace(v.begin(), v.end(), '*', '%');
  return v;
}

// Builds one condition from "[not.]operator.value". For "not.eq.5" it strips the prefix, finds
// operator eq and value 5, and returns NOT (column = p), where p is what params.add returned for
// 5.
std::string filter_sql(const std::string& column_sql, std::string expr, Params& params) {
  bool negate = false;
  if (expr.rfind("not.", 0) == 0) {
    negate = true;
    expr = expr.substr(4);
  }
  // Only the first dot separates, so "gte.1.5" keeps 1.5 as its value.
  const auto dot = expr.find('.');
  if (dot == std::string::npos)
    throw RestError(400, "PGRST100", "failed to parse filter (" + expr + ")");
  const std::string op = expr.substr(0, dot);
  const std::string value = expr.substr(dot + 1);
  std::string sql;
  static const std::pair<const char*, const char*> kCompare[] = {
      {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
  for (const auto& [name, sym] : kCompare)
    if (op == name)
      sql = column_sql + " " + sym + " " + params.add(value);
  if (op == "like")
    sql = column_sql + " LIKE " + params.add(like_pattern(value));
  else if (op == "ilike")
    sql = column_sql + " ILIKE " + params.add(like_pattern(value));
  else if (op == "in")
    sql = column_sql + " = ANY(" + params.add(array_literal(value)) + ")";
  else if (op == "is") {
    std::string v = value;
    for (auto& c : v)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // IS takes a keyword, not a parameter, so this value is written into the SQL text itself. The
    // check against four fixed words must therefore stay ahead of that.
    if (v != "null" && v != "true" && v != "false" && v != "unknown")
      throw RestError(400, "PGRST100",
                      "\"is\" takes null, true, false or unknown, got \"" + value + "\"");
    std::string upper = v;
    for (auto& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    sql = column_sql + " IS " + upper;
  }
  // An empty sql means that no operator above matched.
  if (sql.empty())
    throw RestError(400, "PGRST100", "unsupported filter operator \"" + op + "\"");
  // A comparison with a null column stays null under NOT, so "not.eq.5" also leaves out rows where
  // the column is null.
  return negate ? "NOT (" + sql + ")" : sql;
}

}  // namespace

RestError unknown_column(const TableInfo& table, const std::string& column, bool write) {
  const std::string message =
      "Could not find the '" + column + "' column of '" + table.name + "' in the schema cache";
  return write ? RestError(400, "PGRST204", message) : RestError(400, "42703", message);
}

std::string select_list(const TableInfo& table, const std::string& select,
                        const std::string& alias) {
  return build_list(table, select, alias);
}

// Joins the filters with AND and returns them without the WHERE keyword; the result is empty when
// the request has no filters, which the caller must allow for.
std::string where_clause(const TableInfo& table, const http::Request& req, Params& params,
                         const std::string& alias) {
  std::string out;
  for (const auto& [key, value] : req.params) {
    if (kReserved.count(key))
      continue;
    if (key == "or" || key == "and" || key.find('.') != std::string::npos)
      throw RestError(400, "PGRST100", "unsupported filter \"" + key + "\"");
    const std::string column = trim_quotes(key);
    column_of(table, column);
    out += (out.empty() ? "" : " AND ") + filter_sql(qualified(alias, column), value, params);
  }
  return out;
}

// Unlike where_clause, the result carries its own keyword and leading space, or is empty, so it
// can be appended directly. "name.desc.nullslast" becomes the quoted column followed by DESC NULLS
// LAST.
std::string order_clause(const TableInfo& table, const std::string& order,
                         const std::string& alias) {
  if (order.empty())
    return "";
  std::string out;
  for (const std::string& term : split_top(order)) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      auto dot = term.find('.', start);
      parts.push_back(
          term.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos)
        break;
      start = dot + 1;
    }
    // The first piece is the column and the rest are modifiers, so a column name containing a dot
    // can't be ordered by, even in quotes.
    const std::string column = trim_quotes(parts[0]);
    column_of(table, column);
    std::string sql = qualified(alias, column);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string& p = parts[i];
      if (p == "asc")
        sql += " ASC";
      else if (p == "desc")
        sql += " DESC";
      else if (p == "nullsfirst")
        sql += " NULLS FIRST";
      else if (p == "nullslast")
        sql += " NULLS LAST";
      else
        throw RestError(400, "PGRST100", "failed to parse order (" + term + ")");
    }
    out += (out.empty() ? "" : ", ") + sql;
  }
  return " ORDER BY " + out;
}

namespace {

long parse_count(const std::string& text, const char* what) {
  // Accepting digits alone rules out signs, so the result is never negative. Twelve digits reach
  // at most 999999999999, which fits a 64-bit long.
  if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), ::isdigit))
    throw RestError(400, "PGRST103", std::string("invalid ") + what + " \"" + text + "\"");
  return std::stol(text);
}

}  // namespace

Window read_window(const http::Request& req) {
  Window w;
  long limit = kRowCap;
  if (req.has_param("offset"))
    w.offset = parse_count(req.get_param_value("offset"), "offset");
  if (req.has_param("limit"))
    limit = parse_count(req.get_param_value("limit"), "limit");
  // A limit above kRowCap is lowered without an error, and a missing one becomes kRowCap; a limit
  // of 0 is kept.
  w.limit = std::min(limit, kRowCap);
  return w;
}

// Skips empty pieces, so a,,"b" gives a and b. Names aren't checked against a table here.
std::vector<std::string> parse_column_list(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& part : split_top(text))
    if (!part.empty())
      out.push_back(trim_quotes(part));
  return out;
}

}  // namespace qvb
