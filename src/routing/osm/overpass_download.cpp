#include "routing/osm/overpass_download.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "routing/osm/overpass_query.hpp"
#include "routing/osm/overpass_response.hpp"

namespace qv::routing {
namespace {

constexpr std::size_t kParsePadding = 64;  // spare capacity that lets the reader parse in place
constexpr const char* kBodyUnreadable = "error decoding response body";

struct Transfer {
  CURL* curl = nullptr;
  std::size_t cap = 0;
  std::string body;
  long rejected_status = 0;   // a non-2xx status that ended the transfer before its body
  bool headers_done = false;  // the final 2xx status and headers have arrived
  bool too_large = false;
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Called for every header line of every response, redirects included. The status is
// judged at the blank line that ends a response's headers, so a refused reply ends the
// transfer before any byte of its body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = response_code(t->curl);
    if (code >= 200 && code <= 299) {
      t->headers_done = true;
    } else if (code >= 400) {
      t->rejected_status = code;
      return 0;
    }
    // 1xx: another status follows; 3xx: curl follows it or hands over its body.
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->headers_done) {
    // The body of a 3xx reply that curl does not follow.
    t->rejected_status = response_code(t->curl);
    return 0;
  }
  if (t->body.empty()) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<std::size_t>(length) > t->cap) {
      t->too_large = true;
      return 0;
    }
    if (length > 0)
      t->body.reserve(static_cast<std::size_t>(length) + kParsePadding);
  }
  if (n > t->cap - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

bool has_http_scheme(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size())
      return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i])
        return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The outcome of one endpoint attempt: road records, or the attempt's failure text.
FetchResult attempt(CURL* curl, const std::string& endpoint, const std::string& form,
                    curl_slist* headers, const OverpassFetchOptions& options) {
  if (!has_http_scheme(endpoint))
    return "Request error from " + endpoint + ": builder error";

  Transfer t;
  t.curl = curl;
  t.cap = options.max_body_bytes;
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);

  const std::string parse_error = "Parse error from " + endpoint + ": " + kBodyUnreadable;
  if (t.rejected_status != 0)
    return "HTTP " + http_status_text(t.rejected_status) + " from " + endpoint;
  if (t.too_large)
    return parse_error;
  if (rc != CURLE_OK) {
    if (t.headers_done)  // the body broke off or ran out of time
      return parse_error;
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    if (rc == CURLE_TOO_MANY_REDIRECTS || (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0))
      return "Request error from " + endpoint + ": error following redirect for url (" + endpoint +
             ")";
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      return "Request error from " + endpoint + ": builder error";
    return "Request error from " + endpoint + ": error sending request for url (" + endpoint + ")";
  }
  long code = response_code(curl);
  if (code < 200 || code > 299)
    return "HTTP " + http_status_text(code) + " from " + endpoint;

  if (t.body.capacity() - t.body.size() < kParsePadding)
    t.body.reserve(t.body.size() + kParsePadding);
  OverpassParseResult parsed = parse_overpass_response(t.body);
  std::string().swap(t.body);  // the body is not needed past the reader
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
  for (const auto& [known, phrase] : kPhrases) {
    if (known == code)
      return std::to_string(code) + " " + phrase;
  }
  return std::to_string(code) + " <unknown status code>";
}

FetchResult fetch_overpass(double south, double west, double north, double east,
                           const OverpassFetchOptions& options) {
  const std::string form = "data=" + form_urlencode(overpass_query(south, west, north, east));

  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  if (!curl || !headers)
    return std::string("HTTP client error: builder error");
  // One client serves every request of the download; certificates are verified as
  // curl does by default (never turned off).
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  std::string last_failure;
  for (std::uint32_t pass = 0; pass < kOverpassMaxAttempts;) {
    if (pass != 0) {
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
    for (const std::string& endpoint : options.endpoints) {
      FetchResult result = attempt(curl.get(), endpoint, form, headers.get(), options);
      if (std::holds_alternative<RoadRecords>(result))
        return result;
      last_failure = std::move(std::get<std::string>(result));
    }
  }
  return "All Overpass endpoints failed after " + std::to_string(kOverpassMaxAttempts) +
         " attempts: " + last_failure;
}

}  // namespace qv::routing
