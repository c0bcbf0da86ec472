#pragma once

// Replies shared by the REST, procedure and storage handlers: error bodies, SQLSTATE
// to HTTP status, CORS, and the per-request database context (API key, request
// settings, request role, the device's team).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "http/http_server.hpp"
#include "pg.hpp"

namespace qvb {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused: writing a value back out recurses once per
// level, so a deep enough body would overflow the request thread's stack.
inline constexpr int kMaxJsonDepth = 256;

// More values than this (array elements and object members, counted by their
// separators) are refused: a 16 MiB body of empty objects would hold 5.6 million,
// and building them costs seconds. The pages send batches of a few hundred rows.
inline constexpr std::size_t kMaxJsonValues = 1'000'000;

// Members of one object beyond this are refused. A row has one member per column and
// the pages' largest objects a few dozen; every lookup by name in the handlers is
// then bounded, however wide an object the body tries.
inline constexpr std::size_t kMaxJsonMembers = 10'000;

// Why `text` is refused before it is parsed (nesting deeper than kMaxJsonDepth, more
// than kMaxJsonValues values, an object with more than kMaxJsonMembers members), or
// nullopt. One pass over the text, brackets and commas inside strings not counted; it
// does not check that the text is JSON.
std::optional<std::string> json_refusal(std::string_view text);

// A request body (or other outside text) as JSON, members in the order sent (a name
// sent twice keeps its first place and its last value); discarded when it is not JSON
// or json_refusal refuses it. Takes time linear in the text's length, whatever its
// shape.
Json parse_json(const std::string& text);

// The JSON text of `value`; bytes that are not UTF-8 (a header or path from outside)
// become U+FFFD instead of failing the reply.
template <class J>
std::string json_text(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// {code, message, details, hint} with the given HTTP status.
void send_error(http::Response& res, int status, const std::string& code,
                const std::string& message, const std::string& details = "",
                const std::string& hint = "");

// A database error as the REST protocol answers it. `signed_in` tells 401 from 403
// for insufficient_privilege.
void send_pg_error(http::Response& res, const PgError& e, bool signed_in);
int status_for_sqlstate(const std::string& code, bool signed_in);

// CORS for loopback origins and the server's own; the server applies it to every
// reply after routing, preflight answers included.
void apply_cors(const Config& config, const http::Request& req, http::Response& res);
void answer_preflight(const Config& config, const http::Request& req, http::Response& res);

// The verified claims of the public API key (header apikey, else a bearer token),
// or nullopt. Only keys whose role claim is a request role are accepted.
std::optional<nlohmann::json> api_claims(const Config& config, const http::Request& req);

// One request's transaction: request.headers and request.jwt.claims set, the role of
// the key's claim taken, read-only for GET and HEAD, and the device's team resolved
// (empty when none).
class RequestScope {
 public:
  RequestScope(Connection& conn, const Config& config, const http::Request& req,
               const nlohmann::json& claims);
  Transaction& tx() { return tx_; }
  const std::string& team_id() const { return team_id_; }
  bool signed_in() const { return !team_id_.empty(); }
  const std::string& role() const { return role_; }

 private:
  Transaction tx_;
  std::string role_;
  std::string team_id_;
};

}  // namespace qvb
