#include "app/content_policy.hpp"

#include <set>
#include <sstream>

namespace qv {
namespace {

// "https://{s}.tile.example.org/{z}/{x}/{y}.png" -> "https://*.tile.example.org": the
// origin of an address setting, with a placeholder label in the host as a wildcard.
// Empty for what is not an http(s) address.
std::string origin_source(std::string_view url) {
  std::string_view scheme;
  for (std::string_view s : {"http://", "https://"})
    if (url.substr(0, s.size()) == s)
      scheme = s;
  if (scheme.empty())
    return "";
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '{') {
      const std::size_t close = rest.find('}', i);
      if (close == std::string_view::npos || i != 0)
        return "";  // only a whole first label may be a placeholder
      host += '*';
      i = close;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']') {
      host += c;
    } else {
      return "";  // user info or a character a policy source cannot carry
    }
  }
  if (host.empty() || host == "*")
    return "";
  return std::string(scheme) + host;
}

// The origins of every `export const NAME = "http...";` line.
std::set<std::string> setting_origins(std::string_view text) {
  std::set<std::string> origins;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export const ", 0) != 0)
      continue;
    const std::size_t open = line.find(" = \"");
    const std::size_t close = line.rfind("\";");
    if (open == std::string::npos || close == std::string::npos || close < open + 4)
      continue;
    const std::string source =
        origin_source(std::string_view(line).substr(open + 4, close - (open + 4)));
    if (!source.empty())
      origins.insert(source);
  }
  return origins;
}

}  // namespace

std::string content_security_policy(std::string_view settings_module_text) {
  std::string listed;
  std::string sockets;
  for (const auto& origin : setting_origins(settings_module_text)) {
    listed.append(" ").append(origin);
    // The backend's client may open its live channel as a web socket on the same host.
    const bool secure = origin.rfind("https://", 0) == 0;
    sockets.append(secure ? " wss://" : " ws://").append(origin.substr(secure ? 8 : 7));
  }
  std::string policy = "default-src 'self'; script-src 'self'; object-src 'none'; ";
  policy.append("base-uri 'self'; connect-src 'self'").append(listed).append(sockets);
  // Images and fonts may come from any secure host as well: photo and font services
  // hand out addresses on hosts of their own (content networks).
  policy.append("; img-src 'self' data: blob: https:").append(listed);
  policy.append("; font-src 'self' data: https:").append(listed);
  policy.append("; style-src 'self' 'unsafe-inline'").append(listed);
  policy.append("; worker-src 'self' blob:; media-src 'self' blob: mediastream:").append(listed);
  return policy;
}

}  // namespace qv
