#pragma once

// What a request's head alone settles, before a byte of its body is read: a request
// to a route that needs the public API key (its rule says so where it is registered),
// sent without it or with a wrong one, is refused as its handler would refuse it. So a
// client without the key cannot make the server hold its body, or wait for it.

#include "config.hpp"
#include "http/http_server.hpp"

namespace qvb {

// True when `res` holds the refusal of `head` (401); false when it carries a valid key.
bool refuse_without_key(const Config& config, const http::Request& head, http::Response& res);

}  // namespace qvb
