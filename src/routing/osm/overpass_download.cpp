/*
 * Downloads the roads of a box by posting one form body to Overpass endpoints until a reply yields
 * road records. fetch_overpass builds the form and a single HTTP client, then walks the endpoint
 * list in passes with a wait between them. Each try goes through attempt, which collects the body,
 * sorts the ways a transfer can end, parses the reply and hands its elements to
 * extract_nodes_and_ways. Failures travel as the string alternative of FetchResult, so success is
 * told by which alternative is held.
 */
#include "routing/osm/overpass_download.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "app/http_client.hpp"
#include "routing/osm/overpass_query.hpp"
#include "routing/osm/overpass_response.hpp"

namespace qv::routing {
namespace {

constexpr std::size_t kParsePadding = 64;  // spare capacity that lets the reader parse in place
// One text stands for an oversized, interrupted or unparsable body; the parser's more detailed
// message is not passed on.
constexpr const char* kBodyUnreadable = "error decoding response body";

// The outcome of one endpoint attempt: road records, or the attempt's failure text.
FetchResult attempt(HttpClient& client, const std::string& endpoint, const std::string& form,
                    const OverpassFetchOptions& options) {
  // The scheme is tested before the client is used, so such an endpoint costs no request and the
  // loop in fetch_overpass moves on to the next one.
  if (!has_url_scheme(endpoint, "http://") && !has_url_scheme(endpoint, "https://"))
    return "Request error from " + endpoint + ": builder error";

  // Both sink callbacks hold a reference to this string, so it has to outlive the post call.
  std::string body;
  HttpBodySink sink;
  sink.on_start = [&body](std::optional<std::uint64_t> length) {
    if (length)
      body.reserve(static_cast<std::size_t>(*length) + kParsePadding);
  };
  // Returning true on every chunk means this callback never ends the transfer; the size limit is
  // left to max_body_bytes, passed to post.
  sink.on_data = [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  };
  const HttpResult r = client.post(endpoint, form, options.max_body_bytes, sink);

  const std::string parse_error = "Parse error from " + endpoint + ": " + kBodyUnreadable;
  switch (r.end) {
    case HttpEnd::complete:
      break;
    case HttpEnd::refused:
      return "HTTP " + http_status_text(r.status) + " from " + endpoint;
    case HttpEnd::too_large:
    case HttpEnd::stopped:
      return parse_error;
    case HttpEnd::failed:
      if (r.body_started)  // the body broke off or ran out of time
        return parse_error;
      // An unsupported protocol counts as a redirect failure only after at least one redirect;
      // with none, the endpoint itself is at fault and the next test takes it. The text names the
      // configured endpoint, not the redirect's target.
      if (r.fault == HttpFault::too_many_redirects ||
          (r.fault == HttpFault::unsupported_protocol && r.redirects > 0))
        return "Request error from " + endpoint + ": error following redirect for url (" +
               endpoint + ")";
      if (r.fault == HttpFault::malformed_url || r.fault == HttpFault::unsupported_protocol)
        return "Request error from " + endpoint + ": builder error";
      return "Request error from " + endpoint + ": error sending request for url (" + endpoint +
             ")";
  }

  // Appending may have used up the spare room. With 1000 bytes in a capacity of 1030 only 30 are
  // left, so room for 1064 is requested. This has to come before the parse, because reserve may
  // move the buffer.
  if (body.capacity() - body.size() < kParsePadding)
    body.reserve(body.size() + kParsePadding);
  OverpassParseResult parsed = parse_overpass_response(body);
  // Swapping with a temporary gives the memory back, which clear() need not do. The parsed result
  // owns its strings and vectors, so nothing in it refers to the body.
  std::string().swap(body);  // the body is not needed past the reader
  auto* response = std::get_if<OverpassResponse>(&parsed);
  if (response == nullptr)
    return parse_error;
  // The interpreter reports a time-out or memory exhaustion with a success status and
  // few or no elements: such a reply is no answer for the box.
  if (response->remark && response->remark->rfind("runtime error", 0) == 0)
    return "Overpass error from " + endpoint + ": " + *response->remark;
  return extract_nodes_and_ways(std::move(response->elements));
}

}  // namespace

std::string http_status_text(long code) {
  static constexpr std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Code 429 gives "429 Too Many Requests", while 299 matches no entry and falls through to "299
  // <unknown status code>".
  for (const auto& [known, phrase] : kPhrases) {
    if (known == code)
      return std::to_string(code) + " " + phrase;
  }
  return std::to_string(code) + " <unknown status code>";
}

FetchResult fetch_overpass(double south, double west, double north, double east,
                           const OverpassFetchOptions& options) {
  const std::string form = "data=" + form_urlencode(overpass_query(south, west, north, east));

  // One client serves every request of the download.
  HttpClientOptions client_options;
  client_options.protocols = "http,https";
  client_options.max_redirects = options.max_redirects;
  client_options.total_timeout = options.timeout;
  HttpClient client(client_options);
  // A client that cannot be set up ends the download at once, with no pass, no wait and no "All
  // Overpass endpoints failed" prefix.
  if (!client.ready() ||
      !client.set_headers({{"Content-Type", "application/x-www-form-urlencoded"}}))
    return std::string("HTTP client error: builder error");

  std::string last_failure;
  for (std::uint32_t pass = 0; pass < kOverpassMaxAttempts;) {
    if (pass != 0) {
      // Here pass is the number of finished passes, since it is raised only after the wait: 1
      // picks entry 0 (2 s) and 2 picks entry 1 (5 s). The bound check keeps the index inside the
      // table if kOverpassMaxAttempts grows.
      std::chrono::seconds wait = pass - 1 < kOverpassRetryDelays.size()
                                      ? kOverpassRetryDelays[pass - 1]
                                      : kOverpassRetryDelays.back();
      if (options.sleep) {
        options.sleep(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
    ++pass;
    // Any failure, an HTTP refusal included, leads straight to the next endpoint; waiting happens
    // only between passes.
    for (const std::string& endpoint : options.endpoints) {
      FetchResult result = attempt(client, endpoint, form, options);
      if (std::holds_alternative<RoadRecords>(result))
        return result;
      // Each failure replaces the one before, so the final message explains only the last endpoint
      // of the last pass. With no endpoints it ends in an empty reason.
      last_failure = std::move(std::get<std::string>(result));
    }
  }
  return "All Overpass endpoints failed after " + std::to_string(kOverpassMaxAttempts) +
         " attempts: " + last_failure;
}

}  // namespace qv::routing
