/*
 * Answers GET requests from a folder on disk, with the settings module rewritten on its way out.
 * At startup register_pages derives one Content-Security-Policy from the rewritten settings, then
 * registers a catch-all handler that resolves each target to a key, reads the file afresh and
 * attaches that stored policy. The path check in file_in serves both the lookup and the final
 * read, and served_settings feeds both the policy and the answer.
 */
#include "pages.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/content_policy.hpp"
#include "app/page_lookup.hpp"

namespace qvb {
namespace fs = std::filesystem;
namespace {

// Writes a double-quoted JavaScript literal. Line breaks are dropped, since such a literal cannot
// span lines and the rewriters below work line by line; a"b becomes "a\"b".
std::string js_string(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (c == '\n' || c == '\r')
      continue;
    out += c;
  }
  return out + "\"";
}

// The file of `key` ("/a/b.js") inside `root`, or nothing when the key leaves it.
std::optional<fs::path> file_in(const fs::path& root, std::string_view key) {
  // Without its leading slash the key is relative; an absolute right-hand side would replace the
  // root in `root / rel`. Normalising turns "/a/../b.js" into b.js, while "/../b.js" keeps its
  // ".." and is refused. An empty key would make substr throw.
  fs::path rel = fs::path(std::string(key.substr(1))).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..")
    return std::nullopt;
  for (const auto& part : rel)
    if (part == "..")
      return std::nullopt;
  fs::path full = root / rel;
  std::error_code ec;
  if (!fs::is_regular_file(full, ec))
    return std::nullopt;
  const fs::path canon_root = fs::weakly_canonical(root, ec);
  const fs::path canon = fs::weakly_canonical(full, ec);
  // Comparing whole path components keeps a sibling such as /srv/dist2 from passing for /srv/dist.
  auto [r, c] = std::mismatch(canon_root.begin(), canon_root.end(), canon.begin(), canon.end());
  if (r != canon_root.end())
    return std::nullopt;  // a link pointing out of the folder
  return full;
}

}  // namespace

namespace {

// The settings module as answered: this server's URL and key, then the overrides.
std::string served_settings(const std::string& source, const Config& config,
                            const std::string& api_key) {
  // The overrides run last, so QUORVANEL_SETTING_BACKEND_URL wins over the configured public URL.
  return apply_setting_overrides(rewrite_settings(source, config.public_url, api_key),
                                 [](const std::string& name) -> std::optional<std::string> {
                                   const char* value = std::getenv(name.c_str());
                                   // A variable set to an empty string still overrides; only an
                                   // unset one leaves the line alone.
                                   if (!value)
                                     return std::nullopt;
                                   return std::string(value);
                                 });
}

}  // namespace

std::string rewrite_settings(const std::string& source, const std::string& url,
                             const std::string& key) {
  std::istringstream in(source);
  std::string out, line;
  while (std::getline(in, line)) {
    for (const auto& [prefix, value] :
         {std::pair<std::string, std::string>{"export const BACKEND_URL = \"", url},
          {"export const BACKEND_KEY = \"", key}}) {
      // The two extra characters keep the closing quote apart from the opening one: the
      // BACKEND_URL prefix has 28 characters, so the shortest match is 30, an empty string.
      if (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + 2 &&
          line.substr(line.size() - 2) == "\";")
        line = prefix.substr(0, prefix.size() - 1) + js_string(value) + ";";
    }
    out += line + "\n";
  }
  return out;
}

std::string apply_setting_overrides(
    const std::string& source,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  static constexpr std::string_view head = "export const ";
  std::istringstream in(source);
  std::string out, line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find(" = \"");
    // The 6 covers ` = "` and the closing `";`. In `export const MAP_URL = "x";` eq is 20, so the
    // name is the 7 characters from position 13. Requiring eq beyond the head rules out an empty
    // name, which makes name[0] below valid.
    if (line.rfind(head, 0) == 0 && eq != std::string::npos && eq > head.size() &&
        line.size() >= eq + 6 && line.compare(line.size() - 2, 2, "\";") == 0) {
      const std::string name = line.substr(head.size(), eq - head.size());
      const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (plain && !(name[0] >= '0' && name[0] <= '9')) {
        if (const auto value = lookup("QUORVANEL_SETTING_" + name))
          line = std::string(head) + name + " = " + js_string(*value) + ";";
      }
    }
    out += line + "\n";
  }
  return out;
}

void register_pages(http::Server& server, const Config& config, const std::string& api_key) {
  if (config.dist_dir.empty())
    return;
  const fs::path root = config.dist_dir;
  std::string policy;
  if (const auto settings = file_in(root, "/shared/settings.js")) {
    std::ifstream in(*settings, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    policy = qv::content_security_policy(served_settings(ss.str(), config, api_key));
  } else {
    policy = qv::content_security_policy("");
  }
  // The policy is fixed here, while files are read per request. `config` is held by reference and
  // must outlive the server; the other captures are copies.
  const auto serve = [root, &config, api_key, policy](const http::Request& req,
                                                      http::Response& res) {
    // Protocol paths that no handler took are not pages.
    if (req.path.rfind("/rest/", 0) == 0 || req.path.rfind("/storage/", 0) == 0) {
      res.status = 404;
      res.set_content(R"({"code":"PGRST125","message":"Invalid path specified in request URL"})",
                      "application/json");
      return;
    }
    std::string target = req.target;
    auto key = qv::resolve_page_key(
        target, [&](std::string_view k) { return file_in(root, k).has_value(); });
    if (!key) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    const auto file = *file_in(root, *key);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string body = ss.str();
    if (*key == "/shared/settings.js") {
      body = served_settings(body, config, api_key);
      res.set_header("Cache-Control", "no-store");
    } else {
      // Browsers may keep the file but must revalidate it before reuse.
      res.set_header("Cache-Control", "no-cache");
    }
    res.set_header("Content-Security-Policy", policy);
    res.set_content(body, std::string(qv::content_type_for(*key)));
    res.byte_ranges = true;
  };
  server.route("GET", R"(/.*)", serve, http::RouteRule::bodiless());
}

}  // namespace qvb
