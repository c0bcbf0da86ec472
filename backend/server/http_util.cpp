/*
 * Turns database errors into HTTP replies and prepares the checks and database state a request
 * needs before a handler runs. Handlers get a caller's claims from api_claims and pass them to
 * RequestScope, which opens the transaction, publishes the request as settings and then looks up
 * the team. That team decides signed_in(), which in turn picks 401 or 403 when an SQLSTATE is
 * mapped to a status. The CORS functions only set headers and a status, and do not touch the
 * database.
 */
#include "http_util.hpp"

#include <algorithm>
#include <cctype>

#include "jwt.hpp"

namespace qvb {
namespace {

constexpr const char* kAllowHeaders =
    "apikey, authorization, content-type, prefer, range, x-client-info, accept-profile, "
    "content-profile, "
    "x-upsert, cache-control, x-team-token";

bool is_loopback_origin(const std::string& origin) {
  for (const char* prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    const std::string p = prefix;
    if (origin.rfind(p, 0) != 0)
      continue;
    const std::string rest = origin.substr(p.size());
    if (rest.empty())
      return true;
    // The size counts the colon, so this admits one to five digits. The port's numeric range is
    // not checked.
    if (rest[0] != ':' || rest.size() == 1 || rest.size() > 6)
      return false;
    return std::all_of(rest.begin() + 1, rest.end(),
                       [](unsigned char c) { return std::isdigit(c); });
  }
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void send_error(http::Response& res, int status, const std::string& code,
                const std::string& message, const std::string& details, const std::string& hint) {
  Json body = {{"code", code},
               {"message", message},
               {"details", details.empty() ? Json(nullptr) : Json(details)},
               {"hint", hint.empty() ? Json(nullptr) : Json(hint)}};
  res.status = status;
  res.set_content(json_text(body), "application/json; charset=utf-8");
}

void send_no_api_key(http::Response& res) {
  send_error(res, 401, "PGRST301", "No valid API key found in request", "",
             "Send the backend's public API key in the apikey header.");
}

// Exact codes are tested before the two-character class, because 42501, 42P01 and 42883 share
// class 42 yet need different answers. Whatever matches nothing, an empty code included, ends as
// 400.
int status_for_sqlstate(const std::string& code, bool signed_in) {
  // SQL code can choose the status itself by raising a PT code: PT404 gives 404.
  if (code.size() == 5 && code.rfind("PT", 0) == 0 &&
      std::isdigit(static_cast<unsigned char>(code[2])))
    return std::stoi(code.substr(2));
  if (code == "42501")
    return signed_in ? 403 : 401;
  if (code == "23503" || code == "23505")
    return 409;
  if (code == "42P01" || code == "42883")
    return 404;
  const std::string cls = code.substr(0, 2);
  if (cls == "08" || cls == "53")
    return 503;
  if (cls == "21" || cls == "25" || cls == "40" || cls == "54" || cls == "57" || cls == "XX" ||
      cls == "2D")
    return 500;
  if (cls == "28" || cls == "0L" || cls == "0P")
    return 403;
  return 400;
}

void send_pg_error(http::Response& res, const PgError& e, bool signed_in) {
  send_error(res, status_for_sqlstate(e.code, signed_in), e.code, e.message, e.details, e.hint);
}

void apply_cors(const Config& config, const http::Request& req, http::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  if (origin.empty() || !(is_loopback_origin(origin) || origin == config.public_url))
    return;
  res.set_header("Access-Control-Allow-Origin", origin);
  // The reply names the caller's own origin, so a cache must not serve it to another one.
  res.set_header("Vary", "Origin");
  res.set_header("Access-Control-Expose-Headers", "Content-Range");
}

void answer_preflight(const Config& config, const http::Request&, http::Response& res) {
  res.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  // A browser refuses to send a custom header that is not listed here, so a team token header
  // configured under another name is added to the fixed list.
  res.set_header("Access-Control-Allow-Headers",
                 config.team_token_header == "x-team-token"
                     ? std::string(kAllowHeaders)
                     : std::string(kAllowHeaders) + ", " + config.team_token_header);
  res.set_header("Access-Control-Max-Age", "600");
  res.status = 204;
}

std::optional<nlohmann::json> api_claims(const Config& config, const http::Request& req) {
  std::string token = req.get_header_value("apikey");
  // The bearer token is read only when apikey is absent or empty; an apikey that fails
  // verification is not retried with Authorization.
  if (token.empty()) {
    const std::string auth = req.get_header_value("Authorization");
    if (lower(auth.substr(0, 7)) == "bearer ")
      token = auth.substr(7);
  }
  if (token.empty())
    return std::nullopt;
  auto claims = jwt_verify(token, config.jwt_secret);
  // Indexing the non-const claims inserts null for a missing role, which then fails the string
  // test instead of throwing.
  if (!claims || !(*claims)["role"].is_string())
    return std::nullopt;
  const std::string role = (*claims)["role"];
  if (role != "anon" && role != "authenticated")
    return std::nullopt;
  return claims;
}

// Expects claims that api_claims has accepted: role is read through a const reference, where the
// key must exist.
RequestScope::RequestScope(Connection& conn, const Config& config, const http::Request& req,
                           const nlohmann::json& claims)
    : tx_(conn) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    // Names are lowercased so that SQL can look a header up by one spelling. If two names become
    // equal, the value visited last stays.
    const std::string key = lower(name);
    if (key == "cookie")
      continue;
    headers[key] = value;
  }
  // The role comes from a verified key and is one of two fixed names. It is taken in
  // the same statement as the request settings (set_config of "role" is SET LOCAL
  // ROLE), one round trip fewer for every request.
  role_ = claims["role"] == "authenticated" ? "authenticated" : "anon";
  // Reads change nothing: a procedure called by GET that would write fails (25006).
  const bool read_only = req.method == "GET" || req.method == "HEAD";
  // The final true makes each setting local to the transaction, so nothing carries over to the
  // next request on this connection. Request values are bound as parameters; only fixed text is
  // joined into the SQL.
  tx_.exec(std::string("SELECT set_config('request.headers', $1, true), "
                       "set_config('request.jwt.claims', $2, true), "
                       "set_config('request.method', $3, true), set_config('request.path', $4, "
                       "true), set_config('quorvanel.team_token_header', $5, true), "
                       "set_config('role', $6, true)") +
               (read_only ? ", set_config('transaction_read_only', 'on', true)" : ""),
           {json_text(headers), json_text(claims), req.method, req.path, config.team_token_header,
            role_});
  // Needs its own statement after the settings, and runs under the role just taken. A NULL result
  // leaves team_id_ empty, so the request counts as not signed in.
  auto r = tx_.exec("SELECT public.map_request_team_id()");
  if (r.rows() == 1 && !r.is_null(0, 0))
    team_id_ = r.get(0, 0);
}

}  // namespace qvb
