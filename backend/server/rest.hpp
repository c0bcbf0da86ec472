#pragma once

// /rest/v1/TABLE and /rest/v1/rpc/NAME.

#include <functional>
#include <string>

#include "config.hpp"
#include "credential_gate.hpp"
#include "http/http_server.hpp"
#include "http_util.hpp"
#include "pg.hpp"

namespace qvb {

void handle_table(const Config& config, Pool& pool, const http::Request& req, http::Response& res,
                  const std::string& table);
// A call that checks a password or a PIN runs only with a turn from `gate`, taken
// for the sender's address before a database connection; without one it is refused
// with 503 and Retry-After.
void handle_rpc(const Config& config, Pool& pool, CredentialGate& gate, const http::Request& req,
                http::Response& res, const std::string& function);

// Checks the API key, opens the request's scope and turns failures into replies.
// `before_database` reads and checks what the request sent before a connection is
// taken, so that a slow or hostile body never holds one; `body` answers the request
// and commits the scope's transaction itself.
void run_scoped(const Config& config, Pool& pool, const http::Request& req, http::Response& res,
                const std::function<void(RequestScope&)>& body,
                const std::function<void()>& before_database = nullptr);

}  // namespace qvb
