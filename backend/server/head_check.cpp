/*
 * Answers a request whose head yields no API claims with the no-key reply.
 */
#include "head_check.hpp"

#include "http_util.hpp"

namespace qvb {

bool refuse_without_key(const Config& config, const http::Request& head, http::Response& res) {
  if (api_claims(config, head))
    return false;
  send_no_api_key(res);
  return true;
}

}  // namespace qvb
