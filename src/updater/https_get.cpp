/*
 * Fetches a URL over HTTPS with limits on size, time and redirects, and reports every failure as a
 * text that names what was fetched. https_get checks the address and the headers before the
 * transfer, streams the body to the caller's sink and translates the way the transfer ended.
 * https_get_text collects the body in a string on top of it. The sink may have received data
 * before a failure is returned, so what it holds counts only once https_get returns nothing.
 */
#include "updater/https_get.hpp"

#include "app/http_client.hpp"

namespace qv::updater {

std::optional<std::string> header_problem(const Header& header) {
  const auto& [name, value] = header;
  if (name.empty())
    return "a header name is empty";
  // Read as unsigned, bytes from 0x80 up are large numbers instead of negative ones, so non-ASCII
  // names fall under the upper bound.
  for (const unsigned char c : name) {
    // Token characters only: no blank, colon or control character can end the name.
    if (c <= 0x20 || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return "the header name \"" + name + "\" is not a token";
  }
  for (const unsigned char c : value) {
    // Tab is the one control character let through. Carriage return and newline are refused, so a
    // value cannot start a header line of its own. An empty value passes, and so do bytes from
    // 0x80 up.
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return "the value of header \"" + name + "\" holds a control character";
  }
  return std::nullopt;
}

std::optional<Failure> https_get(const std::string& url, const HttpsOptions& options,
                                 const BodySink& sink, const std::string& what) {
  const std::string from = what + " from " + url + " ";
  if (!has_url_scheme(url, "https://"))
    return Failure{what + " address is not HTTPS: " + url};

  HttpClientOptions client_options;
  client_options.protocols = "https";
  client_options.max_redirects = 5;
  client_options.ca_file = options.ca_file;
  client_options.connect_timeout = options.connect_timeout;
  client_options.total_timeout = options.total_timeout;
  client_options.stall_timeout = options.stall_timeout;
  HttpClient client(client_options);
  if (!client.ready())
    return Failure{from + "failed: cannot start a transfer"};
  for (const Header& header : options.headers) {
    if (auto problem = header_problem(header))
      return Failure{"Request header refused: " + *problem};
  }
  if (!client.set_headers(options.headers))
    return Failure{from + "failed: out of memory"};

  // Keeps the sink's failure across the transfer: the callback can only return false to stop it,
  // and the stopped case below hands the text back.
  std::optional<Failure> sink_failure;
  HttpBodySink body;
  body.on_start = sink.on_start;
  if (sink.on_data) {
    body.on_data = [&](const char* data, std::size_t size) {
      sink_failure = sink.on_data(data, size);
      return !sink_failure;
    };
  }
  const HttpResult r = client.get(url, options.max_bytes, body);
  switch (r.end) {
    case HttpEnd::complete:
      // A transfer can end normally and still be short: 900 bytes received with a length of 1000
      // is a failure. Without a stated length there is nothing to compare and the body is
      // accepted.
      if (r.length && r.received != *r.length)
        return Failure{from + "broke off after " + std::to_string(r.received) + " of " +
                       std::to_string(*r.length) + " bytes"};
      return std::nullopt;
    case HttpEnd::too_large:
      return Failure{from + "is larger than " + std::to_string(options.max_bytes) + " bytes"};
    case HttpEnd::stopped:
      return sink_failure;  // the sink's own text, passed on as it stands
    case HttpEnd::refused:
      return Failure{from + "failed: HTTP status " + std::to_string(r.status)};
    case HttpEnd::failed:
      break;
  }
  // Tells a transfer that broke off in the body, where the byte count helps, from one that failed
  // before any body began.
  if (r.body_started)
    return Failure{from + "broke off after " + std::to_string(r.received) + " bytes: " + r.error};
  return Failure{from + "failed: " + r.error};
}

Outcome<std::string> https_get_text(const std::string& url, const HttpsOptions& options,
                                    const std::string& what) {
  std::string body;
  BodySink sink;
  sink.on_data = [&body](const char* data, std::size_t size) -> std::optional<Failure> {
    body.append(data, size);
    return std::nullopt;
  };
  // On failure the partial body is dropped, so a caller gets the whole text or none.
  if (auto failure = https_get(url, options, sink, what))
    return *failure;
  return body;
}

}  // namespace qv::updater
