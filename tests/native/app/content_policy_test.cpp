/*
 * Feeds a settings script to content_security_policy and checks which origins reach the directives
 * of the resulting policy string.
 */
#include "app/content_policy.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The sources one directive of a policy lists.
std::string directive(const std::string& policy, const std::string& name) {
  // The space ends the name, and the list starts right after it. In "img-src 'self'; x" the
  // semicolon is at 14, so the length is 14 - 0 - 7 - 1 = 6, which is 'self'.
  const std::size_t at = policy.find(name + " ");
  if (at == std::string::npos)
    return "";
  const std::size_t end = policy.find(';', at);
  return policy.substr(at + name.size() + 1,
                       end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST(ContentPolicy, ListsTheOriginsTheSettingsName) {
  const std::string settings =
      "// A comment naming http://comment.example\n"
      "export const BACKEND_URL = \"http://127.0.0.1:54321\";\n"
      "export const BACKEND_KEY = \"secret\";\n"
      "export const WEATHER_BASE_URL = \"https://api.weather.example\";\n"
      "export const RASTER_TILE_URL_TEMPLATE = \"https://{s}.tile.example.org/{z}/{x}/{y}.png\";\n"
      "export const SEARCH_URL = \"https://search.example/api/?q=1\";\n"
      "export const EMPTY_URL = \"\";\n"
      "export const ODD_URL = \"https://user@evil.example/\";\n";
  const std::string policy = content_security_policy(settings);
  EXPECT_EQ(directive(policy, "script-src"), "'self'");
  // Paths and queries are dropped, {s} becomes the wildcard *, and each http or https origin also
  // appears as ws or wss. The text is compared whole, so the order matters too.
  EXPECT_EQ(directive(policy, "connect-src"),
            "'self' http://127.0.0.1:54321 https://*.tile.example.org https://api.weather.example "
            "https://search.example ws://127.0.0.1:54321 wss://*.tile.example.org "
            "wss://api.weather.example wss://search.example");
  EXPECT_NE(directive(policy, "img-src").find("https://*.tile.example.org"), std::string::npos);
  // Neither a URL in a comment line nor one with a user part may add an origin.
  EXPECT_EQ(policy.find("comment.example"), std::string::npos);
  EXPECT_EQ(policy.find("evil.example"), std::string::npos);
}

}  // namespace
}  // namespace qv
