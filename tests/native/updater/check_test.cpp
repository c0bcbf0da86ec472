// The update check against a loopback HTTPS host: manifest and version cases as one
// table, then the transfer's own refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/logging.hpp"
#include "fixtures.hpp"
#include "support/temp_home.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace qv::updater {
namespace {

using test::HttpsHost;

// Parsing must accept exactly three unsigned decimal numbers and nothing around them. The two long
// cases sit on either side of the 64-bit limit: 18446744073709551615 is 2^64 - 1 and still fits,
// one more must be refused instead of wrapping to 0.
TEST(UpdateVersion, ThreeNumbersOnly) {
  const struct {
    const char* text;
    std::optional<Version> expected;
  } cases[] = {
      {"4.184.0", Version{4, 184, 0}},
      {"0.0.0", Version{0, 0, 0}},
      {"4.184.10", Version{4, 184, 10}},
      {"18446744073709551615.0.1", Version{18446744073709551615u, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"4.184", std::nullopt},
      {"4.184.0.1", std::nullopt},
      {"4.184.0-beta", std::nullopt},
      {"v4.184.0", std::nullopt},
      {" 4.184.0", std::nullopt},
      {"4.+184.0", std::nullopt},
      {"4..0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
  // Compared as text, "4.184.10" would sort before "4.184.9"; the order has to be numeric, field
  // by field from the left.
  EXPECT_LT(*parse_version("4.184.9"), *parse_version("4.184.10"));
  EXPECT_LT(*parse_version("4.184.99"), *parse_version("4.185.0"));
}

class UpdateCheck : public ::testing::Test {
 protected:
  // `home_` is declared before `host_`, so the folder exists when the host writes its certificate
  // there, and it is removed only after the host has stopped. Swapping the two members would break
  // both.
  UpdateCheck() : host_(home_.root()) {}

  UpdaterSettings settings() const {
    return test::updater_settings(host_, "/download/updater.json", "unused-by-the-check",
                                  home_.root() / "quorvanel");
  }

  test::TempHome home_;
  HttpsHost host_;
};

// Both arguments are pasted in as raw JSON, so a text version must bring its own quotes. That is
// what lets a case pass the bare number 4.185 and provoke the type error.
std::string manifest(const std::string& version_json, const std::string& platforms) {
  return R"({"version":)" + version_json +
         R"(,"notes":"Quorvanel 4.185.0","pub_date":"2026-12-15T12:00:00Z","platforms":)" +
         platforms + "}";
}

// The key equals the platform that updater_settings() sets; a manifest listing only another
// platform counts as "no update", not as a failure.
const std::string kEntry = R"({"linux-x86_64":{"signature":"c2ln","url":"https://h/p"}})";

TEST_F(UpdateCheck, ManifestCases) {
  // expected: "" = an update, "null" = none, otherwise a part of the failure text.
  const struct {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"newer", manifest(R"("4.185.0")", kEntry), ""},
      {"newer by the last number, compared as numbers", manifest(R"("4.184.10")", kEntry), ""},
      {"same version", manifest(R"("4.184.0")", kEntry), "null"},
      {"older", manifest(R"("4.183.99")", kEntry), "null"},
      {"no entry for this platform",
       manifest(R"("4.185.0")", R"({"windows-x86_64":{"signature":"s","url":"https://h/w"}})"),
       "null"},
      {"two-part version", manifest(R"("4.185")", kEntry),
       "version \"4.185\" is not three numbers"},
      {"suffix", manifest(R"("4.185.0-rc1")", kEntry), "is not three numbers"},
      {"version as a number", manifest("4.185", kEntry), "\"version\" is a number, not a text"},
      {"not JSON", "{\"version\": \"4.185.0\",", "is not valid JSON"},
      {"not an object", "[1, 2]", "is not a JSON object"},
      {"no notes", R"({"version":"4.185.0","pub_date":"d","platforms":{}})", "has no \"notes\""},
      {"no platforms", R"({"version":"4.185.0","notes":"n","pub_date":"d"})",
       "has no \"platforms\""},
      {"entry without signature",
       manifest(R"("4.185.0")", R"({"linux-x86_64":{"url":"https://h/p"}})"),
       "the entry \"linux-x86_64\" has no \"signature\""},
      {"entry url not a text",
       manifest(R"("4.185.0")", R"({"linux-x86_64":{"url":5,"signature":"s"}})"),
       "\"url\" is a number"},
  };
  // One Updater runs through the whole table, so each case replaces the handler on the same path
  // before checking. The handler refers to `c` instead of copying it, which works because the
  // table outlives every request made here.
  Updater updater(settings());
  for (const auto& c : cases) {
    host_.serve("/download/updater.json", [&c](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, "application/json");
    });
    const Outcome<Json> outcome = updater.check({});
    if (c.expected.empty()) {
      ASSERT_NE(value_of(outcome), nullptr) << c.name << ": " << failure_of(outcome)->message;
      const Json& reply = *value_of(outcome);
      std::vector<std::string> keys;
      for (const auto& item : reply.items())
        keys.push_back(item.key());
      // The keys are compared as an ordered list, so a missing, extra or moved key fails the case.
      EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                                "rawJson"}))
          << c.name;
      // Handles differ from check to check, so only the type is tested here.
      EXPECT_TRUE(reply["rid"].is_number_integer()) << c.name;
      EXPECT_EQ(reply["currentVersion"], "4.184.0");
      EXPECT_EQ(reply["date"], "2026-12-15T12:00:00Z");
      EXPECT_EQ(reply["body"], "Quorvanel 4.185.0");
      EXPECT_EQ(reply["rawJson"], Json::parse(c.body)) << c.name;
      EXPECT_EQ(reply["rawJson"].dump(), Json::parse(c.body).dump()) << "key order of " << c.name;
    } else if (c.expected == "null") {
      ASSERT_NE(value_of(outcome), nullptr) << c.name << ": " << failure_of(outcome)->message;
      EXPECT_TRUE(value_of(outcome)->is_null()) << c.name;
    } else {
      ASSERT_NE(failure_of(outcome), nullptr) << c.name;
      EXPECT_NE(failure_of(outcome)->message.find(c.expected), std::string::npos)
          << c.name << ": " << failure_of(outcome)->message;
    }
  }
}

TEST_F(UpdateCheck, EachFoundUpdateGetsItsOwnHandle) {
  host_.serve_bytes("/download/updater.json", manifest(R"("4.185.0")", kEntry));
  Updater updater(settings());
  const Outcome<Json> first = updater.check({});
  const Outcome<Json> second = updater.check({});
  ASSERT_NE(value_of(first), nullptr);
  ASSERT_NE(value_of(second), nullptr);
  EXPECT_NE((*value_of(first))["rid"], (*value_of(second))["rid"]);
  // The reserved update is dropped as soon as it has been tested, yet the next reservation must
  // still be refused: letting go of the returned value is not expected to end the reservation.
  EXPECT_NE(value_of(updater.reserve_install((*value_of(first))["rid"].get<std::int64_t>())),
            nullptr);
  const Outcome<PendingUpdate> busy =
      updater.reserve_install((*value_of(second))["rid"].get<std::int64_t>());
  ASSERT_NE(failure_of(busy), nullptr);
  EXPECT_EQ(failure_of(busy)->message, "An update is being installed already");
  // With the first update still reserved, an unknown handle must be reported as unknown and not as
  // busy, so the message depends on the handle being looked up first.
  const Outcome<PendingUpdate> unknown = updater.reserve_install(999);
  ASSERT_NE(failure_of(unknown), nullptr);
  EXPECT_NE(failure_of(unknown)->message.find("No update is known under the handle 999"),
            std::string::npos);
}

TEST_F(UpdateCheck, TransferRefusals) {
  // The padding alone is 2^20 = 1048576 bytes, so the manifest behind it pushes the body over the
  // limit. Leading spaces are valid JSON, which leaves size as the only reason to refuse this
  // answer.
  const std::string big(std::size_t{1} << 20, ' ');
  host_.serve_bytes("/big.json", big + manifest(R"("4.185.0")", kEntry));
  host_.serve("/to-http", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:9/download/updater.json");
  });
  // Answers 200 only when the caller's header arrives with exactly this value, so a successful
  // check proves that the header was sent.
  host_.serve("/headers", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(manifest(R"("4.185.0")", kEntry), "application/json");
    res.status = req.get_header_value("X-Channel") == "beta" ? 200 : 403;
  });

  // Takes the settings by value and builds a new Updater per call, so `s` can be changed and
  // reused between calls and no updater state carries over from one refusal to the next.
  const auto failure_text = [&](UpdaterSettings s, std::vector<Header> headers = {}) {
    Updater updater(std::move(s));
    const Outcome<Json> outcome = updater.check(headers);
    return failure_of(outcome) ? failure_of(outcome)->message : std::string("(no failure)");
  };
  UpdaterSettings s = settings();
  s.endpoints = {host_.url("/big.json")};
  EXPECT_NE(failure_text(s).find("is larger than 1048576 bytes"), std::string::npos);
  s.endpoints = {host_.url("/missing.json")};
  EXPECT_NE(failure_text(s).find("HTTP status 404"), std::string::npos);
  s.endpoints = {host_.url("/to-http")};
  EXPECT_NE(failure_text(s).find("failed"), std::string::npos) << failure_text(s);
  s.endpoints = {"http://127.0.0.1:9/download/updater.json"};
  EXPECT_NE(failure_text(s).find("address is not HTTPS"), std::string::npos);

  // Without the test CA the host's certificate is not trusted.
  s = settings();
  s.ca_file.clear();
  EXPECT_NE(failure_text(s).find("failed"), std::string::npos);
  // The host counts a request once it reaches the handler, so zero shows that the connection was
  // given up before any HTTP was exchanged. Nothing earlier in this test asks for that path.
  EXPECT_EQ(host_.requests("/download/updater.json"), 0);

  s = settings();
  s.endpoints = {host_.url("/headers")};
  EXPECT_EQ(failure_text(s, {{"X-Channel", "beta"}}), "(no failure)");
  EXPECT_NE(failure_text(s, {{"X-Channel", "beta\r\nX-Other: 1"}}).find("control character"),
            std::string::npos);
  // Only the call with the clean header got through. The value with the line break, which would
  // have added a second header line, must be refused before anything is sent, or the count would
  // be 2.
  EXPECT_EQ(host_.requests("/headers"), 1);

  // A failing endpoint is skipped for the next one.
  s = settings();
  // The first address answers 404 and the second 200, so the check as a whole must succeed and
  // report no trace of the first failure.
  s.endpoints = {host_.url("/missing.json"), host_.url("/headers")};
  EXPECT_EQ(failure_text(s, {{"X-Channel", "beta"}}), "(no failure)");
}

// The checks repeat all day (each page start, each return of the network): a host that
// keeps failing the same way is in the log once, and again only once it has answered.
TEST_F(UpdateCheck, RepeatedFailureIsLoggedOnce) {
  const std::filesystem::path log_file = home_.root() / "updater.log";
  logger().open(log_file, /*to_stdout=*/false);
  // Counts the updater's warning lines by rereading the whole file. The first count happens while
  // the log is still open, so it needs each warning to reach the file without waiting for close().
  const auto warnings = [&] {
    const std::string text = test::read_file(log_file);
    std::size_t count = 0;
    for (std::size_t at = text.find("[WARN][updater]"); at != std::string::npos;
         at = text.find("[WARN][updater]", at + 1))
      ++count;
    return count;
  };
  UpdaterSettings s = settings();
  s.endpoints = {host_.url("/missing.json")};
  // All five checks go through this one Updater: three failures give one warning, a success
  // follows, and the last failure brings the total to two.
  Updater updater(s);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(failure_of(updater.check({})), nullptr);
  EXPECT_EQ(warnings(), 1u);

  // The offered version equals the current one, so this check finds no update. It still counts as
  // an answer from the host, which is what makes the next failure worth logging again.
  host_.serve_bytes("/missing.json", manifest(R"("4.184.0")", kEntry));
  EXPECT_EQ(failure_of(updater.check({})), nullptr);
  host_.serve("/missing.json",
              [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  EXPECT_NE(failure_of(updater.check({})), nullptr);
  logger().close();
  EXPECT_EQ(warnings(), 2u);
}

}  // namespace
}  // namespace qv::updater
