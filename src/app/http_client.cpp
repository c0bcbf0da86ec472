/*
 * Runs blocking GET and POST requests on one reused curl handle and streams the reply body to the
 * caller's sink under a byte cap. Options and headers set on the handle last from call to call,
 * while perform() gives each request a fresh Transfer record. The curl callbacks note in it why
 * they ended a transfer, and perform() turns that note and curl's code into one HttpResult. A
 * client can run only one request at a time.
 */
#include "app/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <mutex>

namespace qv {
namespace {

// State of one perform() call, which the callbacks reach through curl's user pointer. A callback
// that returns less than it was given makes curl abort, so the reason is recorded here before each
// such return.
struct Transfer {
  CURL* curl = nullptr;
  const HttpBodySink* sink = nullptr;
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
  long rejected_status = 0;   // a reply that is no success, ended before its body
  bool headers_done = false;  // the final 2xx reply's headers are in
  bool too_large = false;
  bool stopped = false;
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Called for every header line of every reply, redirects included. The status is
// judged at the blank line that ends a reply's headers, so a refused reply ends the
// transfer before any byte of its body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // A new status line starts another reply, so the flag must not carry over from the one before.
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    const long code = response_code(t->curl);
    if (code >= 200 && code <= 299) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0)
        t->length = static_cast<std::uint64_t>(length);
      // A declared length over the cap ends the transfer before on_start is called; a length equal
      // to the cap passes.
      if (t->length && *t->length > t->cap) {
        t->too_large = true;
        return 0;
      }
      t->headers_done = true;
      if (t->sink->on_start)
        t->sink->on_start(t->length);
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
  const std::size_t n = size * count;
  if (!t->headers_done) {
    // The body of a redirect that curl does not follow.
    t->rejected_status = response_code(t->curl);
    return 0;
  }
  // received never exceeds cap, so this subtraction can't wrap, as received + n might. With cap
  // 1000 and received 900, a block of 200 exceeds the 100 left and is dropped whole. The test also
  // covers replies that declare no length.
  if (n > t->cap - t->received) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (t->sink->on_data && !t->sink->on_data(data, n)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

HttpFault fault_of(CURLcode rc) {
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFault::too_many_redirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFault::unsupported_protocol;
    case CURLE_URL_MALFORMAT:
      return HttpFault::malformed_url;
    default:
      return HttpFault::other;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// curl keeps bare pointers to the header list and to error_text, so both live here beside the
// handle, at an address that stays put. The destructor ends the handle before it frees the list
// the handle uses.
struct HttpClient::State {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {0};

  ~State() {
    if (curl)
      curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
};

HttpClient::HttpClient(const HttpClientOptions& options) : state_(std::make_unique<State>()) {
  global_init();
  CURL* c = state_->curl = curl_easy_init();
  if (!c)
    return;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  // Stated although they are curl's defaults: they are never to be turned off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // No signal may end a transfer that runs on a worker thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (options.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.stall_timeout.count() > 0) {
    // Less than one byte a second for the length of stall_timeout ends the transfer, so a slow but
    // moving download goes on.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, state_->error_text);
}

HttpClient::~HttpClient() = default;

bool HttpClient::ready() const noexcept {
  return state_->curl != nullptr;
}

// The new list is built in full before the old one is touched, so a failed append leaves the
// earlier headers in force. The handle is switched over before the old list is freed, since it
// would otherwise point at freed memory. An empty vector removes the custom headers.
bool HttpClient::set_headers(const std::vector<HttpHeader>& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      return false;
    }
    list = grown;
  }
  if (state_->curl)
    curl_easy_setopt(state_->curl, CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(state_->headers);
  state_->headers = list;
  return true;
}

HttpResult HttpClient::get(const std::string& url, std::uint64_t max_bytes,
                           const HttpBodySink& sink) {
  assert(ready());
  // Needed on a reused handle, which would otherwise keep the method of an earlier post().
  curl_easy_setopt(state_->curl, CURLOPT_HTTPGET, 1L);
  return perform(url, max_bytes, sink);
}

HttpResult HttpClient::post(const std::string& url, std::string_view body, std::uint64_t max_bytes,
                            const HttpBodySink& sink) {
  assert(ready());
  CURL* c = state_->curl;
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl does not copy the body here, so it must stay valid until perform() returns. The size is
  // given separately because a string_view need not end in a null byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return perform(url, max_bytes, sink);
}

HttpResult HttpClient::perform(const std::string& url, std::uint64_t max_bytes,
                               const HttpBodySink& sink) {
  CURL* c = state_->curl;
  Transfer t;
  t.curl = c;
  t.sink = &sink;
  t.cap = max_bytes;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl may fail without writing a message, so a stale one from an earlier request is cleared.
  state_->error_text[0] = '\0';
  const CURLcode rc = curl_easy_perform(c);

  HttpResult r;
  r.received = t.received;
  r.length = t.length;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &r.redirects);
  // The recorded reasons are read before rc, because an abort by a callback also makes curl return
  // an error and would otherwise count as a plain failure.
  if (t.too_large) {
    r.end = HttpEnd::too_large;
  } else if (t.stopped) {
    r.end = HttpEnd::stopped;
  } else if (t.rejected_status != 0) {
    r.end = HttpEnd::refused;
    r.status = t.rejected_status;
  } else if (rc != CURLE_OK) {
    r.end = HttpEnd::failed;
    r.fault = fault_of(rc);
    r.error = state_->error_text[0] ? state_->error_text : curl_easy_strerror(rc);
    r.body_started = t.headers_done;
  } else if (const long code = response_code(c); code < 200 || code > 299) {
    // A 3xx without a body that curl did not follow.
    r.end = HttpEnd::refused;
    r.status = code;
  } else {
    r.end = HttpEnd::complete;
  }
  return r;
}

bool has_url_scheme(std::string_view url, std::string_view scheme) noexcept {
  // ASCII only: a locale's case rules have no say in a URL's scheme.
  const auto same = [](char lower, char c) {
    return lower == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  };
  return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), same);
}

}  // namespace qv
