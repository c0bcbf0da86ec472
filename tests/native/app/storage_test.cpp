/*
 * Runs the storage commands through a real Dispatcher against a temporary home, then looks at the
 * files they leave. Team session and launcher cache are whole documents that are replaced, while
 * the location buffer grows line by line. The tests also fix how each command answers for absent,
 * undecodable or unreachable files, since callers see only a JSON value or an error text.
 */
#include "app/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/dispatcher.hpp"
#include "support/temp_home.hpp"

namespace qv {
namespace {

constexpr const char* kId = "com.quorvanel.test";

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() {
    app.identifier = kId;
    register_storage_commands(dispatcher);
  }

  // Works only for commands that reply before dispatch returns: nothing here waits, and the reply
  // is dereferenced straight away. No task runtime is set in the context either.
  CommandResult call(const std::string& name, Json args = Json::object()) {
    std::optional<CommandResult> reply;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), app,
                                    [&](CommandResult r) { reply = std::move(r); }));
    return *reply;
  }

  std::filesystem::path dir() const { return home.app_dir(kId); }

  test::TempHome home;
  AppContext app;
  Dispatcher dispatcher;
};

TEST_F(StorageTest, JsonFilesRoundTripAndReadNullWhenAbsent) {
  // An absent file is a normal answer, null, and not an error.
  EXPECT_EQ(call("read_team_session").value(), Json(nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(dir()));  // created by the read

  const std::string doc = R"({"session":{"teamId":"t"},"verifier":null})";
  EXPECT_EQ(call("write_team_session", {{"json", doc}}).value(), Json(nullptr));
  // The document comes back as one JSON string holding the file's text, not as a parsed object.
  EXPECT_EQ(call("read_team_session").value(), Json(doc));
  EXPECT_EQ(test::read_file(dir() / "team-session.json"), doc);  // no trailing line feed

  // Readable by the user only: the session holds the device's backend credential.
  struct stat st;
  ASSERT_EQ(::stat((dir() / "team-session.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1);

  EXPECT_EQ(call("clear_team_session").value(), Json(nullptr));
  EXPECT_EQ(call("read_team_session").value(), Json(nullptr));
  EXPECT_EQ(call("clear_team_session").value(), Json(nullptr));  // clearing nothing succeeds

  EXPECT_EQ(call("write_launcher_cache", {{"json", ""}}).value(), Json(nullptr));
  EXPECT_EQ(call("read_launcher_cache").value(), Json(""));  // empty text, not null
}

TEST_F(StorageTest, InvalidUtf8) {
  // The byte ff never occurs in UTF-8, and c3 must be followed by a continuation byte, which 28 is
  // not. The session then reads as if absent, while the buffer reports an error.
  test::write_file(dir() / "team-session.json", "{\"a\":\"\xff\"}");
  EXPECT_EQ(call("read_team_session").value(), Json(nullptr));
  test::write_file(dir() / "location-buffer.ndjson", "{\"a\":1}\n\xc3\x28\n");
  EXPECT_EQ(call("read_location_buffer").error(), "read \"" +
                                                      (dir() / "location-buffer.ndjson").string() +
                                                      "\": stream did not contain valid UTF-8");
}

TEST_F(StorageTest, LocationBufferAppendsLines) {
  EXPECT_EQ(call("read_location_buffer").value(), Json(""));
  const struct {
    const char* line;
    const char* after;
  } steps[] = {
      {"{\"a\":1}", "{\"a\":1}\n"},
      {"{\"a\":1}", "{\"a\":1}\n{\"a\":1}\n"},
      {"{\"b\":2}\n", "{\"a\":1}\n{\"a\":1}\n{\"b\":2}\n"},
      {"", "{\"a\":1}\n{\"a\":1}\n{\"b\":2}\n\n"},
  };
  // The steps build on each other, so each expected text holds all earlier lines. A line feed is
  // added only where the line has none at its end: "{\"b\":2}\n" is stored unchanged, and an empty
  // line adds a single line feed.
  for (const auto& s : steps) {
    EXPECT_EQ(call("append_location_buffer", {{"jsonLine", s.line}}).value(), Json(nullptr));
    EXPECT_EQ(call("read_location_buffer").value(), Json(s.after));
  }
  EXPECT_EQ(call("clear_location_buffer").value(), Json(nullptr));
  EXPECT_EQ(call("clear_location_buffer").value(), Json(nullptr));
  EXPECT_EQ(call("read_location_buffer").value(), Json(""));
}

TEST_F(StorageTest, FolderThatCannotBeCreated) {
  if (::geteuid() == 0) {
    // Root ignores folder permissions; make the data home a file instead.
    test::write_file(home.data_home(), "not a folder");
  } else {
    std::filesystem::create_directories(home.data_home());
    // Without write and search permission on the parent, the application folder cannot be made
    // inside it.
    std::filesystem::permissions(home.data_home(), std::filesystem::perms::owner_read);
  }
  const std::string prefix = "mkdir \"" + dir().string() + "\": ";
  for (const char* name : {"write_team_session", "append_location_buffer"}) {
    SCOPED_TRACE(name);
    // One object serves both commands: each reads its own key and the other one does no harm.
    Json args = {{"json", "{}"}, {"jsonLine", "{}"}};
    std::string error = call(name, args).error();
    // rfind with position 0 can match only at the start, so this tests for the prefix. The
    // system's own text differs between the two setups above and is left open.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_NE(error.find(" (os error "), std::string::npos) << error;
  }
  // Reading the session hides the folder error that the writing commands report.
  EXPECT_EQ(call("read_team_session").value(), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(StorageTest, ErrorsNameStepPathAndSystemError) {
  // A folder where the file should be: removing and reading fail with the system error.
  std::filesystem::create_directories(dir() / "location-buffer.ndjson" / "x");
  const std::string quoted = "\"" + (dir() / "location-buffer.ndjson").string() + "\"";
  EXPECT_EQ(call("read_location_buffer").error(),
            "read " + quoted + ": Is a directory (os error 21)");
  EXPECT_EQ(call("append_location_buffer", {{"jsonLine", "{}"}}).error(),
            "open " + quoted + ": Is a directory (os error 21)");
  // The folder holds x, so even a call that removes empty folders fails on it. Only the step and
  // the path are compared.
  EXPECT_EQ(call("clear_location_buffer").error().rfind("remove " + quoted + ": ", 0), 0u);
}

TEST(AppDataDir, UnknownHome) {
  test::TempHome home;
  ::unsetenv("XDG_DATA_HOME");
  // Copied before unsetenv, since the pointer from getenv need not stay valid after it.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  auto result = ensure_app_data_dir(kId);
  // HOME is put back before the assertions, because a fatal one leaves the test at once and later
  // tests would run without it.
  if (!saved.empty())
    ::setenv("HOME", saved.c_str(), 1);
  // The string alternative of the result carries the error text.
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "app_data_dir unavailable: unknown path");
}

}  // namespace
}  // namespace qv
