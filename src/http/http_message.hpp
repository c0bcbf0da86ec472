#pragma once

// Requests and answers: their headers, reading a request's target and a multipart body
// into its parts, and an answer's byte range.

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

// One byte range of a file's answer, or 416, as the request's Range asks; every other
// answer keeps its body whole.
void apply_byte_range(const Request& req, Response& res);

}  // namespace qvb::http
