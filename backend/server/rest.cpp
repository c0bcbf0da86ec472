#include "rest.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include "catalog.hpp"
#include "rest_query.hpp"

namespace qvb {
namespace {

struct Prefer {
  bool representation = false;
  bool count_exact = false;
  bool missing_default = false;
  std::string resolution;  // "", "merge-duplicates" or "ignore-duplicates"
};

Prefer read_prefer(const http::Request& req) {
  Prefer p;
  const auto [first, last] = req.headers.equal_range("Prefer");
  for (auto header = first; header != last; ++header) {
    const std::string& all = header->second;
    std::size_t start = 0;
    while (start <= all.size()) {
      auto comma = all.find(',', start);
      std::string item =
          all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      item.erase(0, item.find_first_not_of(' '));
      item.erase(item.find_last_not_of(' ') + 1);
      if (item == "return=representation")
        p.representation = true;
      else if (item == "return=minimal")
        p.representation = false;
      else if (item == "count=exact" || item == "count=planned" || item == "count=estimated")
        p.count_exact = true;
      else if (item == "missing=default")
        p.missing_default = true;
      else if (item == "resolution=merge-duplicates" || item == "resolution=ignore-duplicates")
        p.resolution = item.substr(11);
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
  }
  return p;
}

bool wants_object(const http::Request& req) {
  return req.get_header_value("Accept").find("application/vnd.pgrst.object+json") !=
         std::string::npos;
}

std::string table_sql(const TableInfo& t) {
  return "public." + quote_ident(t.name);
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i ? sep : "") + parts[i];
  return out;
}

bool is_team_table(const TableInfo& t) {
  return t.has("team_id") || t.name == "map_teams";
}

// Runs `sql`, whose rows are one JSON object text each (kRowJson), and joins them
// into the array text that json_agg would build, byte for byte. Aggregated in the
// statement, a page of a thousand rows becomes one value of half a megabyte that the
// database copies whole several times on its way out, at more cost than making the
// rows' JSON itself.
struct Rows {
  std::string array;
  long count = 0;
  std::optional<std::string> single;
};

constexpr std::string_view kRowSeparator = ", \n ";

Rows fetch_rows(Transaction& tx, const std::string& sql, const Params& params) {
  auto r = tx.exec(sql, params.values());
  Rows rows;
  rows.count = r.rows();
  std::size_t bytes = 2;
  for (int i = 0; i < r.rows(); ++i)
    bytes += r.length(i, 0) + kRowSeparator.size();
  rows.array.reserve(bytes);
  rows.array += '[';
  for (int i = 0; i < r.rows(); ++i) {
    if (i)
      rows.array += kRowSeparator;
    rows.array += r.text(i, 0);
  }
  rows.array += ']';
  if (rows.count == 1)
    rows.single = r.get(0, 0);
  return rows;
}

const char* kRowJson = " SELECT row_to_json(_r)::text FROM ";

// A procedure's rows, aggregated in the statement as (json array text, row count, the
// one row's json or NULL); its answers are small.
const char* kAggregate =
    " SELECT coalesce(json_agg(_r), '[]'::json)::text, count(*), "
    "CASE WHEN count(*) = 1 THEN (json_agg(_r) -> 0)::text END FROM ";

void not_one_row(long count) {
  throw RestError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                  "The result contains " + std::to_string(count) + " rows");
}

// The unique key that `wanted` names: exactly, or together with team_id (route
// numbers and other per-team keys).
std::vector<std::string> conflict_target(const TableInfo& t,
                                         const std::vector<std::string>& wanted) {
  const std::set<std::string> want(wanted.begin(), wanted.end());
  for (const auto& key : t.unique_keys)
    if (std::set<std::string>(key.begin(), key.end()) == want)
      return key;
  if (t.has("team_id") && !want.count("team_id")) {
    std::set<std::string> with_team = want;
    with_team.insert("team_id");
    for (const auto& key : t.unique_keys)
      if (std::set<std::string>(key.begin(), key.end()) == with_team)
        return key;
  }
  return wanted;  // Postgres reports that no unique rule matches.
}

std::string json_param(const Json& v) {
  return json_text(v);
}

void read_table(RequestScope& scope, const TableInfo& t, const http::Request& req,
                http::Response& res) {
  Params params;
  const std::string where = where_clause(t, req, params, "_t");
  const std::string where_sql = where.empty() ? "" : " WHERE " + where;
  const std::string order = order_clause(t, req.get_param_value("order"), "_t");
  const Window w = read_window(req);
  const std::string sql = std::string(kRowJson) + "(SELECT " +
                          select_list(t, req.get_param_value("select"), "_t") + " FROM " +
                          table_sql(t) + " AS _t" + where_sql + order + " LIMIT " +
                          std::to_string(w.limit) + " OFFSET " + std::to_string(w.offset) + ") _r";
  Rows rows = fetch_rows(scope.tx(), sql, params);
  std::string total = "*";
  if (read_prefer(req).count_exact) {
    auto c = scope.tx().exec("SELECT count(*) FROM " + table_sql(t) + " AS _t" + where_sql,
                             params.values());
    total = c.get(0, 0);
  }
  scope.tx().commit();
  res.set_header("Content-Range", (rows.count > 0 ? std::to_string(w.offset) + "-" +
                                                        std::to_string(w.offset + rows.count - 1)
                                                  : std::string("*")) +
                                      "/" + total);
  if (wants_object(req)) {
    if (rows.count != 1)
      not_one_row(rows.count);
    res.set_content(*rows.single, "application/vnd.pgrst.object+json; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(req.method == "HEAD" ? std::string() : std::move(rows.array),
                  "application/json; charset=utf-8");
}

Json read_body(const http::Request& req) {
  if (auto refusal = json_refusal(req.body))
    throw RestError(400, "PGRST102", *refusal);
  Json body = parse_json(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  if (body.is_discarded())
    throw RestError(400, "PGRST102", "Empty or invalid json");
  return body;
}

void answer_write(RequestScope& scope, const http::Request& req, http::Response& res,
                  const Rows& rows, const Prefer& prefer, int status_with_body,
                  int status_without_body) {
  const bool object = wants_object(req);
  if (object && rows.count != 1)
    not_one_row(rows.count);  // the scope's transaction rolls back
  scope.tx().commit();
  if (prefer.count_exact)
    res.set_header("Content-Range", "*/" + std::to_string(rows.count));
  if (prefer.representation) {
    res.status = status_with_body;
    res.set_content(object ? *rows.single : rows.array, "application/json; charset=utf-8");
  } else {
    res.status = status_without_body;
  }
}

void insert_rows(RequestScope& scope, const TableInfo& t, const http::Request& req,
                 http::Response& res, Json body) {
  const Prefer prefer = read_prefer(req);
  if (body.is_object())
    body = Json::array({body});
  if (!body.is_array() ||
      !std::all_of(body.begin(), body.end(), [](const Json& r) { return r.is_object(); }))
    throw RestError(400, "PGRST102", "the body must be a JSON object or an array of objects");

  std::vector<std::string> columns;
  if (req.has_param("columns")) {
    columns = parse_column_list(req.get_param_value("columns"));
  } else {
    // Each name is checked as it is first seen, so the set holds the table's columns
    // at most: names sent only to fill its buckets are refused at the first.
    std::unordered_set<std::string> seen;
    for (const auto& row : body)
      for (const auto& [key, value] : row.items())
        if (!seen.contains(key)) {
          if (!t.has(key))
            throw unknown_column(t, key, true);
          seen.insert(key);
          columns.push_back(key);
        }
  }
  for (const auto& c : columns)
    if (!t.has(c))
      throw unknown_column(t, c, true);

  std::string conflict;
  if (!prefer.resolution.empty()) {
    std::vector<std::string> wanted = req.has_param("on_conflict")
                                          ? parse_column_list(req.get_param_value("on_conflict"))
                                          : t.primary_key;
    for (const auto& c : wanted)
      if (!t.has(c))
        throw unknown_column(t, c, true);
    const auto target = conflict_target(t, wanted);
    std::vector<std::string> quoted_target, sets;
    for (const auto& c : target)
      quoted_target.push_back(quote_ident(c));
    for (const auto& c : columns)
      if (std::find(target.begin(), target.end(), c) == target.end())
        sets.push_back(quote_ident(c) + " = EXCLUDED." + quote_ident(c));
    if (sets.empty() && !target.empty())
      sets.push_back(quote_ident(target[0]) + " = EXCLUDED." + quote_ident(target[0]));
    conflict = " ON CONFLICT (" + join(quoted_target, ", ") + ")" +
               (prefer.resolution == "ignore-duplicates" || sets.empty()
                    ? " DO NOTHING"
                    : " DO UPDATE SET " + join(sets, ", "));
  }
  const std::string returning = prefer.representation
                                    ? select_list(t, req.get_param_value("select"), "_t")
                                    : std::string("1 AS _one");

  auto statement = [&](const std::vector<std::string>& cols, const Json& rows_json,
                       Params& params) {
    std::vector<std::string> quoted;
    for (const auto& c : cols)
      quoted.push_back(quote_ident(c));
    const std::string list = join(quoted, ", ");
    const std::string source = params.add(json_param(rows_json));
    // Rows that name no column still count: each becomes a row of defaults.
    const std::string insert =
        cols.empty()
            ? "INSERT INTO " + table_sql(t) + " AS _t SELECT FROM json_array_elements(" + source +
                  "::json)"
            : "INSERT INTO " + table_sql(t) + " AS _t (" + list + ") SELECT " + list +
                  " FROM json_populate_recordset(NULL::" + table_sql(t) + ", " + source + "::json)";
    return "WITH _w AS (" + insert + conflict + " RETURNING " + returning + ")" + kRowJson +
           "_w AS _r";
  };

  Rows total;
  if (prefer.missing_default) {
    // Each row names its own columns; the ones it leaves out take their defaults.
    std::vector<std::string> parts;
    for (const auto& row : body) {
      std::vector<std::string> cols;
      for (const auto& c : columns)
        if (row.contains(c))
          cols.push_back(c);
      Params params;
      Rows one = fetch_rows(scope.tx(), statement(cols, Json::array({row}), params), params);
      total.count += one.count;
      if (one.array.size() > 2)
        parts.push_back(one.array.substr(1, one.array.size() - 2));
      total.single = one.single;
    }
    total.array = "[" + join(parts, ",") + "]";
    if (total.count != 1)
      total.single.reset();
  } else if (!body.empty()) {
    Params params;
    total = fetch_rows(scope.tx(), statement(columns, body, params), params);
  } else {
    total.array = "[]";
  }
  answer_write(scope, req, res, total, prefer, 201, 201);
}

void update_rows(RequestScope& scope, const TableInfo& t, const http::Request& req,
                 http::Response& res, const Json& body) {
  const Prefer prefer = read_prefer(req);
  if (!body.is_object())
    throw RestError(400, "PGRST102", "an update takes one JSON object");
  std::vector<std::string> sets;
  for (const auto& [key, value] : body.items()) {
    if (!t.has(key))
      throw unknown_column(t, key, true);
    sets.push_back(quote_ident(key) + " = _b." + quote_ident(key));
  }
  if (sets.empty())
    throw RestError(400, "PGRST102", "an update needs at least one column");
  Params params;
  const std::string source = params.add(json_text(body));
  const std::string where = where_clause(t, req, params, "_t");
  const std::string returning = prefer.representation
                                    ? select_list(t, req.get_param_value("select"), "_t")
                                    : std::string("1 AS _one");
  const std::string sql = "WITH _w AS (UPDATE " + table_sql(t) + " AS _t SET " + join(sets, ", ") +
                          " FROM json_populate_record(NULL::" + table_sql(t) + ", " + source +
                          "::json) AS _b" + (where.empty() ? "" : " WHERE " + where) +
                          " RETURNING " + returning + ")" + kRowJson + "_w AS _r";
  answer_write(scope, req, res, fetch_rows(scope.tx(), sql, params), prefer, 200, 204);
}

void delete_rows(RequestScope& scope, const TableInfo& t, const http::Request& req,
                 http::Response& res) {
  const Prefer prefer = read_prefer(req);
  Params params;
  const std::string where = where_clause(t, req, params, "_t");
  const std::string returning = prefer.representation
                                    ? select_list(t, req.get_param_value("select"), "_t")
                                    : std::string("1 AS _one");
  const std::string sql = "WITH _w AS (DELETE FROM " + table_sql(t) + " AS _t" +
                          (where.empty() ? "" : " WHERE " + where) + " RETURNING " + returning +
                          ")" + kRowJson + "_w AS _r";
  answer_write(scope, req, res, fetch_rows(scope.tx(), sql, params), prefer, 200, 204);
}

// A JSON argument as the text Postgres reads for `type`.
Param argument_text(const Json& v, const std::string& type) {
  if (v.is_null())
    return std::nullopt;
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
      throw RestError(400, "22P05", "a procedure argument holds a NUL character");
    return v.get<std::string>();
  }
  if (v.is_array() && type.size() > 2 && type.substr(type.size() - 2) == "[]") {
    std::string out = "{";
    for (std::size_t i = 0; i < v.size(); ++i) {
      // An unquoted NULL is the array literal's own null; quoted it would be a text.
      if (v[i].is_null()) {
        out += i ? ",NULL" : "NULL";
        continue;
      }
      std::string item = v[i].is_string() ? v[i].get<std::string>() : json_text(v[i]);
      std::string esc;
      for (char c : item) {
        if (c == '"' || c == '\\')
          esc += '\\';
        esc += c;
      }
      out += (i ? ",\"" : "\"") + esc + "\"";
    }
    return out + "}";
  }
  return json_text(v);
}

// Whether a procedure takes a password or a PIN: such calls must always meet the
// sign-in backoff, whatever the procedure's volatility says.
bool takes_secret(const FunctionInfo& f) {
  const auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  return std::any_of(f.args.begin(), f.args.end(), [&](const FunctionArg& a) {
    return a.name == "password" || a.name == "pin" || ends_with(a.name, "_password") ||
           ends_with(a.name, "_pin");
  });
}

// The procedures that take a password or a PIN, by name, as the catalog last showed
// them to a call: a call of one takes its turn at the gate before it takes a database
// connection. A name is kept only while it names such a procedure.
class CheckingProcedures {
 public:
  bool named(const std::string& function) {
    std::lock_guard lock(mutex_);
    return names_.contains(function);
  }
  void note(const std::string& function, bool checks) {
    std::lock_guard lock(mutex_);
    if (checks)
      names_.insert(function);
    else
      names_.erase(function);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> names_;
};

// The query of a call by GET as the procedure's arguments: one member per name, in
// the order of the names, holding the value sent last. The parameters come sorted by
// name, so a name sent again is the member just added; appending keeps the building
// linear, where setting each member by name would search all those before it.
Json query_arguments(const http::Params& params) {
  Json args = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(*args.get_ptr<Json::object_t*>());
  members.reserve(params.size());
  for (const auto& [key, value] : params) {
    if (!members.empty() && members.back().first == key)
      members.back().second = value;
    else
      members.emplace_back(key, value);
  }
  return args;
}

}  // namespace

void run_scoped(const Config& config, Pool& pool, const http::Request& req, http::Response& res,
                const std::function<void(RequestScope&)>& body,
                const std::function<void()>& before_database) {
  const auto claims = api_claims(config, req);
  if (!claims) {
    send_no_api_key(res);
    return;
  }
  bool signed_in = false;
  try {
    // libpq takes texts up to their first NUL: "eq.a%00b" would compare with "a".
    for (const auto& [key, value] : req.params)
      if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
        throw RestError(400, "PGRST100", "a query parameter holds a NUL character");
    if (before_database)
      before_database();
    auto lease = pool.acquire();
    RequestScope scope(*lease, config, req, *claims);
    signed_in = scope.signed_in();
    body(scope);
  } catch (const RestError& e) {
    send_error(res, e.status, e.code, e.message, e.details, e.hint);
  } catch (const PgError& e) {
    send_pg_error(res, e, signed_in);
  } catch (const nlohmann::json::exception&) {
    // A value that JSON cannot carry (text that is not UTF-8 in a name or a path).
    send_error(res, 400, "PGRST100", "the request cannot be read as UTF-8 JSON text");
  } catch (const std::exception& e) {
    // The transaction has rolled back; the reply names no internals, the log does.
    std::cerr << "qv-backend: " << req.method << " " << req.path << " failed: " << e.what()
              << std::endl;
    send_error(res, 500, "XX000", "the request failed inside the server");
  }
}

void handle_table(const Config& config, Pool& pool, const http::Request& req, http::Response& res,
                  const std::string& table) {
  static TableCache cache;
  Json body;
  const auto read_the_body = [&] {
    if (req.method == "POST" || req.method == "PATCH")
      body = read_body(req);
  };
  // A kept table that the request or the database finds out of date (a column or the
  // table itself missing) is read again and the request tried once more.
  for (int attempt = 0;; ++attempt) {
    bool stale = false;
    run_scoped(
        config, pool, req, res,
        [&](RequestScope& scope) {
          bool loaded = false;
          const auto info = cache.get(scope.tx(), scope.role(), table, loaded);
          if (!info)
            throw RestError(404, "42P01",
                            "Could not find the table 'public." + table + "' in the schema cache",
                            "relation \"public." + table + "\" does not exist");
          if (is_team_table(*info) && !scope.signed_in())
            throw RestError(401, "42501",
                            "team sign-in required: the device token is missing, unknown or "
                            "revoked",
                            "", "Sign this device in to the team again.");
          const auto mark_stale = [&](const std::string& code) {
            if (!loaded && attempt == 0 &&
                (code == "42703" || code == "42P01" || code == "PGRST204")) {
              cache.forget(scope.role(), table);
              stale = true;
            }
          };
          try {
            if (req.method == "GET" || req.method == "HEAD")
              read_table(scope, *info, req, res);
            else if (req.method == "POST")
              insert_rows(scope, *info, req, res, std::move(body));
            else if (req.method == "PATCH")
              update_rows(scope, *info, req, res, body);
            else if (req.method == "DELETE")
              delete_rows(scope, *info, req, res);
            else
              throw RestError(405, "PGRST117", "Unsupported HTTP method: " + req.method);
          } catch (const RestError& e) {
            mark_stale(e.code);
            throw;
          } catch (const PgError& e) {
            mark_stale(e.code);
            throw;
          }
        },
        read_the_body);
    if (!stale)
      return;
    res = http::Response();
  }
}

void handle_rpc(const Config& config, Pool& pool, CredentialGate& gate, const http::Request& req,
                http::Response& res, const std::string& function) {
  static CheckingProcedures checking;
  Json args = Json::object();
  std::optional<CredentialGate::Turn> turn;
  bool wants_turn = false;
  const auto read_arguments = [&] {
    if (req.method == "POST") {
      args = read_body(req);
      if (!args.is_object())
        throw RestError(400, "PGRST102", "procedure arguments must be a JSON object");
    } else {
      args = query_arguments(req.params);
    }
    // Only a call by POST runs a check; one by GET is refused below.
    if (req.method == "POST" && !turn && (wants_turn || checking.named(function))) {
      turn = gate.take(req.peer_address);
      if (!turn) {
        res.set_header("Retry-After", "1");
        throw RestError(503, "XX000", "the server is busy checking passwords; try again shortly");
      }
    }
  };
  // A procedure not yet known to check a credential is found out with the catalog in
  // hand; the call then starts again, this time taking its turn first.
  for (int attempt = 0;; ++attempt) {
    bool needs_turn = false;
    run_scoped(
        config, pool, req, res,
        [&](RequestScope& scope) {
          std::vector<std::string> keys;
          for (const auto& [key, value] : args.items())
            keys.push_back(key);
          const FunctionInfo* chosen = nullptr;
          const auto candidates = load_functions(scope.tx(), function);
          const bool checks = std::any_of(candidates.begin(), candidates.end(), takes_secret);
          checking.note(function, checks);
          if (checks && req.method == "POST" && !turn && attempt == 0) {
            needs_turn = true;
            return;  // the scope's transaction rolls back
          }
          for (const auto& f : candidates) {
            bool fits = std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
              return std::any_of(f.args.begin(), f.args.end(),
                                 [&](const FunctionArg& a) { return a.name == k; });
            });
            for (std::size_t i = 0; fits && i < f.args.size(); ++i)
              if (!args.contains(f.args[i].name) &&
                  i < f.args.size() - static_cast<std::size_t>(f.defaults))
                fits = false;
            if (fits) {
              chosen = &f;
              break;
            }
          }
          if (!chosen)
            throw RestError(404, "PGRST202",
                            "Could not find the function public." + function + "(" +
                                join(keys, ", ") + ") in the schema cache");
          // A read-only call of a procedure that writes would fail only after it ran, with
          // an answer that can tell a right password from a wrong one while no failure is
          // counted. Such a procedure is refused by GET before it runs.
          if ((req.method == "GET" || req.method == "HEAD") &&
              (chosen->writes || takes_secret(*chosen)))
            throw RestError(405, "PGRST117",
                            "The function public." + function +
                                " changes data or checks a credential: call it with POST",
                            "", "Send the arguments as a JSON object in a POST body.");
          Params params;
          std::vector<std::string> named;
          for (const auto& a : chosen->args)
            if (args.contains(a.name))
              named.push_back(quote_ident(a.name) + " => " +
                              params.add(argument_text(args[a.name], a.type)) + "::" + a.type);
          const std::string call =
              "public." + quote_ident(function) + "(" + join(named, ", ") + ")";
          std::string sql;
          if (chosen->returns_void)
            sql = "SELECT " + call + " IS NULL";
          else if (chosen->returns_set && chosen->returns_row)
            sql = kAggregate + std::string("(SELECT * FROM ") + call + " LIMIT " +
                  std::to_string(kRowCap) + ") _r";
          else if (chosen->returns_set)
            sql =
                "SELECT coalesce(json_agg(_r.v), '[]'::json)::text, count(*), CASE WHEN count(*) "
                "= 1 THEN (json_agg(_r.v) -> 0)::text END FROM (SELECT * FROM " +
                call + " AS _f(v) LIMIT " + std::to_string(kRowCap) + ") _r";
          else if (chosen->returns_row)
            sql = "SELECT to_json(_r)::text FROM " + call + " AS _r";
          else
            sql = "SELECT to_json(" + call + ")::text";
          auto r = scope.tx().exec(sql, params.values());
          // Committed before the reply is shaped: a refused sign-in stays counted even when
          // the caller asked for one object and gets 406.
          scope.tx().commit();
          if (chosen->returns_void) {
            res.status = 204;
            return;
          }
          std::string out = r.rows() == 0 || r.is_null(0, 0) ? std::string("null") : r.get(0, 0);
          if (chosen->returns_set && wants_object(req)) {
            if (r.is_null(0, 2))
              not_one_row(std::stol(r.get(0, 1)));
            out = r.get(0, 2);
          }
          res.status = 200;
          res.set_content(out, "application/json; charset=utf-8");
        },
        read_arguments);
    if (!needs_turn)
      return;
    wants_turn = true;
    res = http::Response();
  }
}

}  // namespace qvb
