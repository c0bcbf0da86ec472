#pragma once

// GET over HTTPS only, with the peer's certificate and name checked: redirects are
// followed only to HTTPS, a reply other than 2xx ends the transfer before its body,
// the body is capped and handed over as it arrives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater/outcome.hpp"

namespace qv::updater {

using Header = std::pair<std::string, std::string>;

struct HttpsOptions {
  std::string ca_file;  // PEM bundle trusted instead of the system's; empty: the system's
  std::vector<Header> headers;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{0};  // 0: no overall limit
  // A transfer that moves less than one byte a second for this long has stalled.
  std::chrono::seconds stall_timeout{60};
  std::uint64_t max_bytes = 1u << 20;
};

struct BodySink {
  // Once, when the final reply's headers are in: its length, when it states one.
  std::function<void(std::optional<std::uint64_t> length)> on_start;
  // Each piece of the body in order; a failure ends the transfer with it.
  std::function<std::optional<Failure>(const char* data, std::size_t size)> on_data;
};

// Fetches `url` into `sink`; `what` names the transfer in failure texts ("Update
// manifest"). Nothing when the whole body arrived.
std::optional<Failure> https_get(const std::string& url, const HttpsOptions& options,
                                 const BodySink& sink, const std::string& what);

// The whole body as text, for small documents.
Outcome<std::string> https_get_text(const std::string& url, const HttpsOptions& options,
                                    const std::string& what);

// Why a request header cannot be sent (empty or non-token name, a control character
// in the name or value), or nothing.
std::optional<std::string> header_problem(const Header& header);

}  // namespace qv::updater
