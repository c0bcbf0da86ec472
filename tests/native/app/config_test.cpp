/*
 * Checks the path from the embedded JSON document to a Configuration, and the environment
 * variables laid over it afterwards. Parsing reports a broken document by throwing, while the
 * variant that runs on a thread returns an empty result instead.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include "app/startup.hpp"

namespace qv {
namespace {

TEST(Configuration, EmbeddedDocument) {
  Configuration c = parse_configuration(embedded_config_document(), &embedded_pages());
  EXPECT_EQ(c.product_name, "Quorvanel");
  EXPECT_EQ(c.version, "4.184.0");
  const WindowConfig* main = c.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Quorvanel");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(c.page_host, "127.0.0.1");
  EXPECT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.settings.overpass_endpoints.size(), 2u);
}

TEST(Configuration, BrokenDocumentsFail) {
  // Two inputs are not JSON at all, one is an array instead of an object, and one is an object
  // holding nothing but an identifier.
  for (const char* doc : {"", "[]", R"({"identifier":"x"})", "{"}) {
    SCOPED_TRACE(doc);
    EXPECT_THROW(parse_configuration(doc, nullptr), std::runtime_error);
  }
  EXPECT_FALSE(build_configuration_on_thread("{", nullptr));
  EXPECT_TRUE(build_configuration_on_thread(embedded_config_document(), &embedded_pages()));
}

TEST(Configuration, EnvironmentOverrides) {
  Configuration c = parse_configuration(embedded_config_document(), nullptr);
  ::setenv("QUORVANEL_PAGE_PORT", "41234", 1);
  ::setenv("QUORVANEL_OVERPASS_ENDPOINTS", "http://127.0.0.1:1/a,http://127.0.0.1:2/b", 1);
  apply_environment(c);
  EXPECT_EQ(c.page_port, 41234);
  EXPECT_EQ(c.settings.overpass_endpoints,
            (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}));
  // This variable has not been set by the test yet, so the root is still /sys after the other
  // overrides.
  EXPECT_EQ(c.settings.serial_sysfs_root, "/sys");
  ::setenv("QUORVANEL_SERIAL_SYSFS_ROOT", "/tmp/qv-sys", 1);
  apply_environment(c);
  EXPECT_EQ(c.settings.serial_sysfs_root, "/tmp/qv-sys");
  ::setenv("QUORVANEL_SERIAL_SYSFS_ROOT", "relative/sys", 1);
  // A relative root is refused, not resolved against the working directory.
  EXPECT_THROW(apply_environment(c), std::runtime_error);
  ::unsetenv("QUORVANEL_SERIAL_SYSFS_ROOT");
  ::setenv("QUORVANEL_PAGE_PORT", "70000", 1);
  // The bad root was unset first, so this throw comes from the port: 70000 is above 65535.
  EXPECT_THROW(apply_environment(c), std::runtime_error);
  ::unsetenv("QUORVANEL_PAGE_PORT");
  ::unsetenv("QUORVANEL_OVERPASS_ENDPOINTS");
}

}  // namespace
}  // namespace qv
