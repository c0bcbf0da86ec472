#pragma once

// /rest/v1/TABLE and /rest/v1/rpc/NAME.

#include <httplib.h>

#include <functional>
#include <string>

#include "config.hpp"
#include "http_util.hpp"
#include "pg.hpp"

namespace qvb {

void handle_table(const Config& config, Pool& pool, const httplib::Request& req,
                  httplib::Response& res, const std::string& table);
void handle_rpc(const Config& config, Pool& pool, const httplib::Request& req,
                httplib::Response& res, const std::string& function);

// Checks the API key, opens the request's scope and turns failures into replies.
// `body` answers the request; it commits the scope's transaction itself.
void run_scoped(const Config& config, Pool& pool, const httplib::Request& req,
                httplib::Response& res, const std::function<void(RequestScope&)>& body);

}  // namespace qvb
