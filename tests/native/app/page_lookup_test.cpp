/*
 * Checks how a request path is mapped to the key of an embedded page, which content type a key
 * gets, and that the embedded pages decompress.
 */
#include "app/page_lookup.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/page_table.hpp"

namespace qv {
namespace {

TEST(PageLookup, FallbackOrder) {
  // The transparent comparator lets the lookup below take a string_view without building a string.
  const std::set<std::string, std::less<>> keys = {
      "/index.html",   "/login/index.html", "/admin/index.html",
      "/admin/app.js", "/shared/theme.js",  "/about.html",
      "/a b.js"};
  auto exists = [&](std::string_view k) { return keys.count(k) > 0; };
  // Query and fragment are cut off before the lookup, and escapes are decoded. A path may then
  // match as it stands, with .html added, or as a folder: /about finds /about.html and /login
  // finds /login/index.html.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/login/", "/login/index.html"},
      {"/login", "/login/index.html"},
      {"/admin/app.js?v=4.184", "/admin/app.js"},
      {"/shared/theme.js#x", "/shared/theme.js"},
      {"/about", "/about.html"},
      {"/a%20b.js", "/a b.js"},
      {"/shared/missing.js", "/index.html"},  // a path that names no file gets the launcher
      {"/admin//", "/index.html"},            // only one trailing "/" is dropped
      {"/%zz", "/index.html"},                // a broken escape stays as written
  };
  for (const auto& [request, key] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(resolve_page_key(request, exists), std::optional<std::string>(key));
  }
  // The fallback is itself looked up, so with no pages at all the result is empty instead of
  // /index.html.
  EXPECT_EQ(resolve_page_key("/x", [](std::string_view) { return false; }), std::nullopt);
}

TEST(PageLookup, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/admin/test-report.json"), "application/json");
}

TEST(EmbeddedPages, LauncherIsEmbeddedAndDecompresses) {
  const PageTable& pages = embedded_pages();
  auto html = pages.content("/index.html");
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<html"), std::string::npos);
  EXPECT_FALSE(pages.content("/no-such-file"));
  // Bytes that are no Brotli stream must give an empty result, not partial output.
  const std::uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(brotli_decompress(junk));
}

}  // namespace
}  // namespace qv
