#include "head_check.hpp"

#include <regex>

#include "http_util.hpp"
#include "storage.hpp"

namespace qvb {
namespace {

// The routes whose handlers refuse a request without a valid key whatever its body
// holds, as main.cpp and register_storage name them. Storage routes check their bucket
// (and an upload its object name) first, so only a request those pass is refused here.
bool needs_key(const Config& config, const http::Request& head) {
  static const std::regex rpc(R"(/rest/v1/rpc/[A-Za-z0-9_]+)");
  static const std::regex table(R"(/rest/v1/[A-Za-z0-9_]+)");
  static const std::regex sign(R"(/storage/v1/object/sign/([^/]+)(/.+)?)");
  static const std::regex bucket(R"(/storage/v1/object/([^/]+))");
  static const std::regex object(R"(/storage/v1/object/([^/]+)/(.+))");
  const std::string& m = head.method;
  const auto known = [](const std::string& b) { return b == kPublicBucket || b == kProofBucket; };
  std::smatch found;
  if (std::regex_match(head.path, rpc))
    return m == "GET" || m == "HEAD" || m == "POST";
  if (std::regex_match(head.path, table))
    return m == "GET" || m == "HEAD" || m == "POST" || m == "PATCH" || m == "DELETE";
  if (m == "POST" && std::regex_match(head.path, found, sign))
    return known(found[1]);
  if (m == "DELETE" && std::regex_match(head.path, found, bucket))
    return known(found[1]);
  if ((m == "POST" || m == "PUT") && std::regex_match(head.path, found, object))
    return known(found[1]) && object_file(config, found[1], found[2]).has_value();
  return false;
}

}  // namespace

bool refuse_from_head(const Config& config, const http::Request& head, http::Response& res) {
  if (!needs_key(config, head) || api_claims(config, head))
    return false;
  send_no_api_key(res);
  return true;
}

}  // namespace qvb
