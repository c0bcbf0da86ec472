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
#include "json_parse.hpp"
#include "pg.hpp"

namespace qvb {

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

// 401 for a request without a valid public API key.
void send_no_api_key(http::Response& res);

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
