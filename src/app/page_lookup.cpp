/*
 * Reduces a request target to a page path, tries a fixed list of keys against the caller's test,
 * and picks a content type from a key's ending. Keys need the leading "/" that normalise_page_path
 * removes, so resolve_page_key puts it back.
 */
#include "app/page_lookup.hpp"

#include <array>
#include <utility>

#include "app/http_text.hpp"

namespace qv {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string normalise_page_path(std::string_view target) {
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) {
    target = target.substr(0, q);
  }
  if (!target.empty() && target.back() == '/')
    target.remove_suffix(1);
  // Decoding follows the cut, so an escaped "?" ("%3F") stays in the name. "/admin/?x=1" is
  // "/admin" by now and ends as "admin".
  std::string path = percent_decode(target);
  if (!path.empty() && path.front() == '/')
    path.erase(0, 1);
  if (path.empty())
    path = "index.html";
  return path;
}

std::optional<std::string> resolve_page_key(
    std::string_view request_target, const std::function<bool(std::string_view key)>& exists) {
  // Appending, not "/" + temporary: GCC 12 at -O3 sees the latter's in-place insert as
  // an overlapping copy and reports a false -Wrestrict.
  std::string path(1, '/');
  path += normalise_page_path(request_target);
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html",
                                                 std::string("/index.html")};
  // "/admin" tries "/admin", "/admin.html", "/admin/index.html", then "/index.html"; no value
  // comes back only when that last one is absent too.
  for (const auto& key : candidates) {
    if (exists(key))
      return key;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".pbf", "application/x-protobuf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    // The dot is part of each ending, so ".js" does not match "a.json" or "a.mjs" and the table's
    // order does not matter; case must match.
    if (ends_with(key, ext))
      return type;
  }
  return "application/octet-stream";
}

}  // namespace qv
