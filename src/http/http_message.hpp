#pragma once

// Reading a request's target and multipart body into a Request.

#include <stdexcept>
#include <string>

#include "http/http_server.hpp"

namespace qvb::http {

// A request the server cannot read (answered 400).
struct MessageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sets path and params from target.
void read_target(Request& req);

// Sets files from a multipart/form-data body; throws MessageError when the body does
// not follow its boundary.
void read_form(Request& req);

}  // namespace qvb::http
