/*
 * Builds the Configuration in two steps: parse_configuration reads the JSON document, then
 * apply_environment overwrites single fields from environment variables, so it has to run second.
 * Required keys go through member() and its typed wrappers, which throw with the key's name;
 * optional ones use the JSON library's value() with a default. Both steps share parse_port, so a
 * port from either source meets the same limits.
 */
#include "app/config.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "app/json.hpp"

namespace qv {
namespace {

// The returned reference points into the object and is valid only while that document lives.
// Looking up a key in something other than an object finds nothing, so a wrong container is
// reported as a missing key.
const Json& member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) {
    throw std::runtime_error(std::string("configuration: missing key \"") + key + "\"");
  }
  return *it;
}

std::string text_member(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (!v.is_string()) {
    throw std::runtime_error(std::string("configuration: \"") + key + "\" must be a string");
  }
  return v.get<std::string>();
}

std::vector<std::string> text_list(const Json& v, const char* key) {
  if (!v.is_array()) {
    throw std::runtime_error(std::string("configuration: \"") + key + "\" must be a list");
  }
  std::vector<std::string> out;
  for (const auto& item : v)
    out.push_back(item.get<std::string>());
  return out;
}

// The whole text must be a decimal number from 1 to 65535. "80a" fails because parsing stops
// before the end, "-1" because an unsigned parse takes no minus sign, and "70000" by the range
// test, which keeps the cast from wrapping it to 4464.
std::uint16_t parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    throw std::runtime_error("invalid port \"" + std::string(text) + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The first match wins, and an unknown label gives null. The pointer leads into the windows
// vector, so changing that vector can invalidate it.
const WindowConfig* Configuration::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label)
      return &w;
  }
  return nullptr;
}

// "a,,b," gives "a" and "b". Spaces are kept, so "a, b" gives " b" as its second part.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    if (!part.empty())
      out.emplace_back(part);
    if (comma == std::string_view::npos)
      break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Configuration parse_configuration(std::string_view document, const PageTable* pages) {
  Json doc;
  try {
    doc = Json::parse(document);
  } catch (const Json::exception& e) {
    throw std::runtime_error(std::string("configuration: ") + e.what());
  }
  if (!doc.is_object())
    throw std::runtime_error("configuration: not an object");

  Configuration c;
  c.identifier = text_member(doc, "identifier");
  c.product_name = text_member(doc, "productName");
  c.version = text_member(doc, "version");
  c.company_name = doc.value("companyName", std::string());
  // The empty test has to come first, because front() on an empty string is undefined.
  if (c.identifier.empty() || c.identifier.find('/') != std::string::npos ||
      c.identifier.front() == '.') {
    throw std::runtime_error("configuration: invalid identifier \"" + c.identifier + "\"");
  }

  for (const auto& w : member(doc, "windows")) {
    c.windows.push_back(WindowConfig{text_member(w, "label"), text_member(w, "url"),
                                     text_member(w, "title"), member(w, "width").get<int>(),
                                     member(w, "height").get<int>()});
  }

  const Json& server = member(doc, "pageServer");
  c.page_host = text_member(server, "host");
  c.page_port = parse_port(std::to_string(member(server, "port").get<long long>()));

  const Json& updater = member(doc, "updater");
  c.updater.endpoints = text_list(member(updater, "endpoints"), "endpoints");
  c.updater.pubkey = text_member(updater, "pubkey");
  c.updater.max_package_bytes = updater.value("maxPackageBytes", c.updater.max_package_bytes);

  for (const auto& cap : member(doc, "capabilities")) {
    c.capabilities.push_back(Capability{text_member(cap, "identifier"),
                                        text_list(member(cap, "windows"), "windows"),
                                        text_list(member(cap, "permissions"), "permissions")});
  }

  const Json& overpass = member(doc, "overpass");
  c.settings.overpass_endpoints = text_list(member(overpass, "endpoints"), "endpoints");
  c.settings.overpass_max_body_bytes = overpass.value("maxBodyBytes", std::size_t{512} << 20);
  c.settings.overpass_timeout =
      std::chrono::seconds(overpass.value("timeoutSeconds", std::int64_t{120}));

  // Only the pointer is kept, so the page table must outlive the configuration.
  c.pages = pages;
  return c;
}

// A variable set to an empty string counts as unset and leaves the parsed value in place.
void apply_environment(Configuration& config) {
  if (const char* port = std::getenv("QUORVANEL_PAGE_PORT"); port && *port) {
    config.page_port = parse_port(port);
  }
  if (const char* list = std::getenv("QUORVANEL_OVERPASS_ENDPOINTS"); list && *list) {
    config.settings.overpass_endpoints = split_list(list);
  }
  if (const char* endpoint = std::getenv("QUORVANEL_UPDATE_ENDPOINT"); endpoint && *endpoint) {
    // This replaces the whole list with one address; the value is not split at commas.
    config.updater.endpoints = {endpoint};
  }
  if (const char* key = std::getenv("QUORVANEL_UPDATE_PUBKEY"); key && *key) {
    config.updater.pubkey = key;
  }
  if (const char* file = std::getenv("QUORVANEL_UPDATE_CA_FILE"); file && *file) {
    config.updater.ca_file = file;
  }
  if (const char* root = std::getenv("QUORVANEL_SERIAL_SYSFS_ROOT"); root && *root) {
    if (root[0] != '/')
      throw std::runtime_error("QUORVANEL_SERIAL_SYSFS_ROOT must be an absolute path");
    config.settings.serial_sysfs_root = root;
  }
}

}  // namespace qv
