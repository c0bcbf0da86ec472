#pragma once

// The one HTTP client of the native side (libcurl): every download judges a reply by
// its status before any byte of its body is read, caps the body, checks the peer's
// certificate and name, and reports how it ended as a value for the caller to word.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

using HttpHeader = std::pair<std::string, std::string>;

struct HttpClientOptions {
  // The schemes the address and every redirect may use, in curl's form ("http,https").
  std::string protocols = "https";
  long max_redirects = 5;
  std::string ca_file;  // PEM bundle trusted instead of the system's; empty: the system's
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's own
  std::chrono::milliseconds total_timeout{0};    // 0: no overall limit
  // A transfer that moves less than one byte a second for this long has stalled; 0: never.
  std::chrono::seconds stall_timeout{0};
};

struct HttpBodySink {
  // Once, when the final 2xx reply's headers are in and its stated length (if any) is
  // within the cap.
  std::function<void(std::optional<std::uint64_t> length)> on_start;
  // Each piece of the body in order; false ends the transfer (HttpEnd::stopped).
  std::function<bool(const char* data, std::size_t size)> on_data;
};

enum class HttpEnd {
  complete,   // a 2xx reply whose body curl received whole
  refused,    // the final reply was no 2xx; its body was not read
  too_large,  // the stated length or the bytes received went over the cap
  stopped,    // the sink ended the transfer
  failed,     // curl gave up; `fault` and `error` say why
};

// The kinds of curl failure a caller words differently.
enum class HttpFault { none, too_many_redirects, unsupported_protocol, malformed_url, other };

struct HttpResult {
  HttpEnd end = HttpEnd::failed;
  long status = 0;  // refused: the status that ended the transfer
  HttpFault fault = HttpFault::none;
  std::string error;          // failed: curl's own text
  bool body_started = false;  // failed: the final 2xx reply's headers were in
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;  // the body's stated length
  long redirects = 0;
};

// One easy handle: its options and headers serve every request made through it, and
// consecutive requests may reuse its connections.
class HttpClient {
 public:
  explicit HttpClient(const HttpClientOptions& options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // False when curl could not make a handle; no request can be made then.
  bool ready() const noexcept;
  // The request headers of every later request, sent as they stand (the caller has
  // refused any that cannot be); false when out of memory.
  bool set_headers(const std::vector<HttpHeader>& headers);

  // @pre ready()
  HttpResult get(const std::string& url, std::uint64_t max_bytes, const HttpBodySink& sink);
  // `body` is sent as it stands; the caller names its type in the headers. @pre ready()
  HttpResult post(const std::string& url, std::string_view body, std::uint64_t max_bytes,
                  const HttpBodySink& sink);

 private:
  struct State;
  HttpResult perform(const std::string& url, std::uint64_t max_bytes, const HttpBodySink& sink);
  std::unique_ptr<State> state_;
};

// Whether `url` starts with `scheme` ("https://", lower case), the scheme's letters in
// either case.
bool has_url_scheme(std::string_view url, std::string_view scheme) noexcept;

}  // namespace qv
