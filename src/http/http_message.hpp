#pragma once

// Reading a request's target into a Request, and a multipart body into its parts.

#include <map>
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

// The parts of a multipart/form-data body, by name; throws MessageError when the body
// does not follow its boundary. Handlers that take such bodies call it.
std::multimap<std::string, FormPart> read_form(const Request& req);

}  // namespace qvb::http
