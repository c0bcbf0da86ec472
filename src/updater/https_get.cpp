#include "updater/https_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qv::updater {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
  long rejected_status = 0;   // a reply that is no success, ended before its body
  bool headers_done = false;  // the final 2xx reply's headers are in
  std::optional<Failure> failure;
  bool failure_is_sinks = false;  // the sink's own text, passed on as it stands
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    const long code = response_code(t->curl);
    if (code >= 200 && code <= 299) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0)
        t->length = static_cast<std::uint64_t>(length);
      if (t->length && *t->length > t->cap) {
        t->failure = Failure{"is larger than " + std::to_string(t->cap) + " bytes"};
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
  if (n > t->cap - t->received) {
    t->failure = Failure{"is larger than " + std::to_string(t->cap) + " bytes"};
    return 0;
  }
  t->received += n;
  if (t->sink->on_data) {
    if (auto failure = t->sink->on_data(data, n)) {
      t->failure = std::move(failure);
      t->failure_is_sinks = true;
      return 0;
    }
  }
  return n;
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

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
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
}

}  // namespace

std::optional<std::string> header_problem(const Header& header) {
  const auto& [name, value] = header;
  if (name.empty())
    return "a header name is empty";
  for (const unsigned char c : name) {
    // Token characters only: no blank, colon or control character can end the name.
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return "the header name \"" + name + "\" is not a token";
  }
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return "the value of header \"" + name + "\" holds a control character";
  }
  return std::nullopt;
}

std::optional<Failure> https_get(const std::string& url, const HttpsOptions& options,
                                 const BodySink& sink, const std::string& what) {
  const std::string from = what + " from " + url + " ";
  if (!is_https(url))
    return Failure{what + " address is not HTTPS: " + url};
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    return Failure{from + "failed: cannot start a transfer"};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const Header& header : options.headers) {
    if (auto problem = header_problem(header))
      return Failure{"Request header refused: " + *problem};
    const std::string line = header.first + ": " + header.second;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown)
      return Failure{from + "failed: out of memory"};
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;
  t.cap = options.max_bytes;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(c);

  if (t.failure)
    return t.failure_is_sinks ? *t.failure : Failure{from + t.failure->message};
  if (t.rejected_status != 0)
    return Failure{from + "failed: HTTP status " + std::to_string(t.rejected_status)};
  if (rc != CURLE_OK) {
    const std::string reason = error_text[0] ? error_text : curl_easy_strerror(rc);
    if (t.headers_done)
      return Failure{from + "broke off after " + std::to_string(t.received) + " bytes: " + reason};
    return Failure{from + "failed: " + reason};
  }
  const long code = response_code(c);
  if (code < 200 || code > 299)
    return Failure{from + "failed: HTTP status " + std::to_string(code)};
  if (t.length && t.received != *t.length)
    return Failure{from + "broke off after " + std::to_string(t.received) + " of " +
                   std::to_string(*t.length) + " bytes"};
  return std::nullopt;
}

Outcome<std::string> https_get_text(const std::string& url, const HttpsOptions& options,
                                    const std::string& what) {
  std::string body;
  BodySink sink;
  sink.on_data = [&body](const char* data, std::size_t size) -> std::optional<Failure> {
    body.append(data, size);
    return std::nullopt;
  };
  if (auto failure = https_get(url, options, sink, what))
    return *failure;
  return body;
}

}  // namespace qv::updater
