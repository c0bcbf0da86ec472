// Installs into a temporary folder through a loopback HTTPS host: a verified package
// replaces the program file by rename; every refusal leaves the folder byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "support/temp_home.hpp"
#include "updater/updater.hpp"

namespace qv::updater {
namespace {

using test::HttpsHost;
using test::read_file;
using test::SigningKey;
using test::write_file;

// Every file of a folder with its bytes and mode.
std::map<std::string, std::pair<std::string, unsigned>> snapshot(const std::filesystem::path& dir) {
  // The map sorts by file name, so two snapshots compare equal whatever order the directory is
  // read in. A leftover file, a missing one, changed bytes or a changed mode each make them
  // differ.
  std::map<std::string, std::pair<std::string, unsigned>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a plain 0755 program is recorded as 0755.
    out[entry.path().filename().string()] = {read_file(entry.path()), info.st_mode & 07777};
  }
  return out;
}

// The trusted comment the release script writes for a version of linux-x86_64.
std::string signed_as(const std::string& version, const std::string& machine = "x86_64") {
  return "timestamp:1765843200\tfile:Quorvanel-latest-" + machine + "\tversion:" + version +
         "\tmachine:" + machine + "\thashed";
}

// Fixture with an old program installed in `app` and a newer package to offer. Keys and the signed
// copy of the package lie one level up, in the temporary home, so a snapshot of `app` starts with
// the program alone.
class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall() : host_(home_.root()) {}

  void SetUp() override {
    key_ = SigningKey::make(home_.root(), "release");
    folder_ = home_.root() / "app";
    program_ = folder_ / "quorvanel";
    write_file(program_, "#!/bin/sh\necho old program\n");
    ::chmod(program_.c_str(), 0755);
    // 700000 bytes of a to z repeated. No capital letter occurs, which the tampered copy relies
    // on.
    for (int i = 0; i < 700000; ++i)
      package_ += static_cast<char>('a' + i % 26);
    const std::filesystem::path signed_copy = home_.root() / "package";
    write_file(signed_copy, package_);
    signature_ = key_.sign(signed_copy, signed_as("4.185.0"));
  }

  UpdaterSettings settings() const {
    return test::updater_settings(host_, "/download/updater.json", key_.pubkey, program_);
  }

  // Offers `path` with `signature` and runs check, reservation and install.
  std::optional<Failure> install(const UpdaterSettings& s, const std::string& url,
                                 const std::string& signature,
                                 std::vector<Json>* events = nullptr) {
    // The manifest has to be in place before check() fetches it. The rid from check() leads to the
    // reservation and the reservation to install(), so a refusal at any of the three stages comes
    // back as the same type, and only the message tells them apart.
    host_.serve_bytes("/download/updater.json", test::offer_manifest(url, signature));
    Updater updater(s);
    const Outcome<Json> found = updater.check({});
    if (const Failure* failure = failure_of(found))
      return *failure;
    const Outcome<PendingUpdate> reserved =
        updater.reserve_install((*value_of(found))["rid"].get<std::int64_t>());
    if (const Failure* failure = failure_of(reserved))
      return *failure;
    // Filled by the callback and handed over even when the install fails. A refusal at the check
    // or the reservation returns earlier and leaves `events` untouched.
    std::vector<Json> seen;
    auto result = updater.install(*value_of(reserved), [&](const Json& m) { seen.push_back(m); });
    if (events)
      *events = std::move(seen);
    // The slot is free again whatever the outcome.
    EXPECT_EQ(failure_of(updater.reserve_install((*value_of(found))["rid"].get<std::int64_t>())),
              nullptr);
    return result;
  }

  // Members are built in this order and destroyed in reverse. host_ is constructed from the root
  // of home_, so home_ must stay first.
  test::TempHome home_;
  HttpsHost host_;
  SigningKey key_;
  std::filesystem::path folder_;
  std::filesystem::path program_;
  std::string package_;
  std::string signature_;
};

TEST_F(UpdateInstall, VerifiedPackageReplacesTheProgramByRename) {
  host_.serve_bytes("/download/linux/Quorvanel-latest-x86_64", package_);
  struct stat before {};
  ::stat(program_.c_str(), &before);
  UpdaterSettings s = settings();
  s.progress_interval = std::chrono::hours(1);  // every chunk coalesced into one message
  std::vector<Json> events;
  const auto failure =
      install(s, host_.url("/download/linux/Quorvanel-latest-x86_64"), signature_, &events);
  ASSERT_FALSE(failure.has_value()) << failure->message;

  const auto files = snapshot(folder_);
  // A single entry means that no temporary download file stays beside the program.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at("quorvanel").first, package_);
  // HTTP carries no file mode, so the installer itself has to give the new file 0755.
  EXPECT_EQ(files.at("quorvanel").second, 0755u);
  struct stat after {};
  ::stat(program_.c_str(), &after);
  // Writing into the old file would keep its inode number. A rename brings in the number of the
  // new file, which was created while the old one still existed.
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a new file, not written in place";

  // Order and content must both match. With an hour between messages, the 700000 bytes still have
  // to be reported once before Finished instead of being dropped.
  const std::vector<Json> expected = {
      {{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}},
      {{"event", "Progress"}, {"data", {{"chunkLength", package_.size()}}}},
      {{"event", "Finished"}, {"data", nullptr}},
  };
  EXPECT_EQ(events, expected);
}

TEST_F(UpdateInstall, ProgressIsCoalescedButAddsUp) {
  const std::string path = "/slow";
  // Sixteen pieces with a pause between them, so a 20 ms interval sees several.
  host_.serve(path, [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(package_.size(), "application/octet-stream",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // 700000 / 16 + 1 is 43751, so fifteen pieces of that size and a
                               // last one of 43735 make up the package. The minimum keeps that
                               // last write inside the buffer. With 15 ms before each piece, the
                               // transfer takes at least 240 ms.
                               const std::size_t piece = std::min<std::size_t>(
                                   package_.size() / 16 + 1, package_.size() - offset);
                               std::this_thread::sleep_for(std::chrono::milliseconds(15));
                               sink.write(package_.data() + offset, piece);
                               return true;
                             });
  });
  UpdaterSettings s = settings();
  s.progress_interval = std::chrono::milliseconds(20);
  std::vector<Json> events;
  ASSERT_FALSE(install(s, host_.url(path), signature_, &events).has_value());
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.back()["event"], "Finished");
  std::uint64_t sum = 0;
  // Skips the first and the last message. Bytes held back since the previous message must be
  // reported before Finished, or the sum falls short of 700000.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, package_.size());
  EXPECT_LT(events.size(), 40u) << "one message per network chunk";
}

TEST_F(UpdateInstall, RefusalsLeaveTheFolderAsItWas) {
  std::string tampered = package_;
  // Index 4242 holds 'e' (4242 % 26 is 4), so the byte really changes while the length stays the
  // same, and only the signature can tell.
  tampered[4242] = 'Z';
  host_.serve_bytes("/tampered", tampered);
  host_.serve_bytes("/good", package_);
  host_.serve("/truncated", [this](const httplib::Request&, httplib::Response& res) {
    // Announces 700000 bytes, writes 350000 on the first call and gives up on the second, at
    // offset 350000.
    res.set_content_provider(package_.size(), "application/octet-stream",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= package_.size() / 2)
                                 return false;  // the connection drops halfway
                               sink.write(package_.data() + offset, package_.size() / 2);
                               return true;
                             });
  });
  host_.serve("/error", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  host_.serve("/to-http", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:9/good");
  });
  // A sound signature over the right package, but by a key the settings do not name. Its comment
  // has no version either, so expecting the message about the key also requires the key to be
  // judged before the comment.
  const SigningKey other = SigningKey::make(home_.root(), "other");
  const std::string foreign = other.sign(home_.root() / "package", "timestamp:1\tfile:x\thashed");

  const auto base = settings();
  auto small = base;
  // 699999, one byte less than the package, tests the limit at its edge.
  small.max_package_bytes = package_.size() - 1;
  auto untrusted = base;
  untrusted.ca_file = (home_.root() / "release.pub").string();  // no certificate in it

  const struct {
    const char* name;
    UpdaterSettings settings;
    std::string path;
    std::string signature;
    const char* expected;
  } cases[] = {
      {"tampered package", base, "/tampered", signature_, "does not match the downloaded package"},
      {"foreign key", base, "/good", foreign, "signed with another key"},
      {"truncated", base, "/truncated", signature_, "broke off"},
      {"larger than the cap", small, "/good", signature_, "is larger than"},
      {"server error", base, "/error", signature_, "HTTP status 500"},
      {"redirect to plain HTTP", base, "/to-http", signature_, "failed"},
      {"bad signature base64", base, "/good", "%%%", "not base64"},
  };
  // Taken once before the loop, so a change made by one case cannot become the reference for the
  // next.
  const auto original = snapshot(folder_);
  for (const auto& c : cases) {
    const auto failure = install(c.settings, host_.url(c.path), c.signature);
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_NE(failure->message.find(c.expected), std::string::npos)
        << c.name << ": " << failure->message;
    EXPECT_EQ(snapshot(folder_), original) << c.name;
  }
  // The untrusted host fails at the check already: nothing was offered.
  Updater updater(untrusted);
  EXPECT_NE(failure_of(updater.check({})), nullptr);
  EXPECT_EQ(snapshot(folder_), original);
}

// An older program, signed as what it was, offered again under a newer version.
TEST_F(UpdateInstall, PackageSignedAsAnotherVersionIsRefusedBeforeTheDownload) {
  host_.serve_bytes("/good", package_);
  const std::filesystem::path signed_copy = home_.root() / "package";
  // Each signature is made with the right key over the right bytes, so only its comment can cause
  // the refusal.
  const struct {
    std::string comment;
    const char* expected;
  } cases[] = {
      {signed_as("4.180.0"), "signed as version 4.180.0, not as the offered 4.185.0"},
      {signed_as("4.184.0"), "signed as version 4.184.0, not as the offered 4.185.0"},
      {"timestamp:1765843200\tfile:quorvanel\thashed", "names no version"},
      {signed_as("4.185.0", "aarch64"), "signed for aarch64, not for linux-x86_64"},
  };
  const auto original = snapshot(folder_);
  for (const auto& c : cases) {
    const auto failure = install(settings(), host_.url("/good"), key_.sign(signed_copy, c.comment));
    ASSERT_TRUE(failure.has_value()) << c.comment;
    EXPECT_NE(failure->message.find(c.expected), std::string::npos) << failure->message;
    EXPECT_EQ(snapshot(folder_), original) << c.comment;
  }
  // /good would have delivered the package, so a count of zero shows that the comment was judged
  // first. It must be read before the install below, which does download.
  EXPECT_EQ(host_.requests("/good"), 0);
  // The release as signed by the release script installs.
  EXPECT_EQ(install(settings(), host_.url("/good"), signature_), std::nullopt);
}

TEST_F(UpdateInstall, UnwritableFolderIsRefusedBeforeTheDownload) {
  host_.serve_bytes("/good", package_);
  UpdaterSettings s = settings();
  std::filesystem::path folder = folder_;
  if (::geteuid() == 0) {
    // Permissions do not stop root; a folder of the proc file system does.
    s.program = "/proc/self/quorvanel";
    folder = "/proc/self";
  } else {
    ::chmod(folder_.c_str(), 0555);
  }
  // As root no snapshot of /proc/self is taken and the map stays empty; decltype only names its
  // type and does not call snapshot().
  const auto before = ::geteuid() == 0 ? decltype(snapshot(folder_)){} : snapshot(folder_);
  const auto failure = install(s, host_.url("/good"), signature_);
  ::chmod(folder_.c_str(), 0755);
  // The mode is restored before this first ASSERT, which leaves the test on failure. An ordinary
  // user could not delete the files of a folder left at 0555.
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->message.find("Cannot create the update file in \"" + folder.string() + "\""),
            std::string::npos)
      << failure->message;
  EXPECT_EQ(host_.requests("/good"), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(snapshot(folder_), before);
  }
}

}  // namespace
}  // namespace qv::updater
