// minisign checks against keys and signatures made by Debian's minisign at test time,
// and copies altered one piece at a time.
#include "updater/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>

#include "fixtures.hpp"
#include "support/temp_home.hpp"

namespace qv::updater {
namespace {

using test::base64;
using test::read_file;
using test::SigningKey;
using test::write_file;

std::string unbase64(const std::string& text) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // enough. The reported length then cuts off the unused rest.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                    text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

// Replaces line `index` (0-based) of a signature file's text.
std::string with_line(const std::string& file_text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file_text.size()) {
    const std::size_t end = file_text.find('\n', start);
    lines.push_back(file_text.substr(start, end - start));
    // Leaving here matters: npos + 1 wraps to 0, and the loop would start again from the first
    // line.
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  lines.at(index) = line;
  // Each line gets its newline back, so a text that ended in one differs only in the replaced
  // line.
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  return out;
}

// Flips one bit of the decoded bytes of a base64 line.
std::string flip_in_base64(const std::string& line, std::size_t byte) {
  // The result is still proper base64 of the same length, so the refusal has to come from checking
  // the bytes and not from decoding them.
  std::string raw = unbase64(line);
  raw.at(byte) = static_cast<char>(raw.at(byte) ^ 0x01);
  return base64(raw);
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = SigningKey::make(home_.root(), "release");
    other_ = SigningKey::make(home_.root(), "other");
    package_ = home_.root() / "package";
    std::string bytes;
    // The product stays below 2^32, and the values repeat every 251 bytes and cover 0 to 250, so
    // the package contains zero bytes as well.
    for (unsigned i = 0; i < 300000; ++i)
      bytes += static_cast<char>(i * 7919u % 251u);
    write_file(package_, bytes);
    bytes_ = bytes;
    signature_ = key_.sign(package_, "timestamp:1765843200\tfile:package\thashed");
  }

  // Nothing when the signature (base64 of its file) holds for `bytes` under `pubkey`.
  std::optional<std::string> check(const std::string& signature, const std::string& bytes,
                                   const std::string& pubkey) {
    // Returns the message of the first step that refuses: parsing the key, parsing the signature
    // against that key, or finishing the hash over all pieces.
    const Outcome<PublicKey> key = parse_public_key(pubkey);
    if (const Failure* failure = failure_of(key))
      return failure->message;
    const Outcome<Signature> parsed = parse_signature(signature, *value_of(key));
    if (const Failure* failure = failure_of(parsed))
      return failure->message;
    // The 300000 bytes make 42 pieces of 7001 and a last one of 5958.
    PrehashedVerifier verifier;
    // Fed in uneven pieces, as a download arrives.
    for (std::size_t at = 0; at < bytes.size(); at += 7001)
      verifier.update(bytes.data() + at, std::min<std::size_t>(7001, bytes.size() - at));
    if (auto failure = verifier.finish(*value_of(key), *value_of(parsed)))
      return failure->message;
    return std::nullopt;
  }

  test::TempHome home_;
  SigningKey key_;
  SigningKey other_;
  std::filesystem::path package_;
  std::string bytes_;
  std::string signature_;
};

// The counterpart to the refusals below: without it, a verifier that refuses everything would
// pass.
TEST_F(Minisign, GoodSignatureHolds) {
  EXPECT_EQ(check(signature_, bytes_, key_.pubkey), std::nullopt);
}

TEST_F(Minisign, AlteredCopiesAreRefused) {
  // Four lines, counted from 0: the untrusted comment, the signature, the trusted comment, and the
  // global signature that covers the signature together with the trusted comment.
  const std::string text = unbase64(signature_);
  const auto line = [&](std::size_t i) {
    std::size_t start = 0;
    for (std::size_t n = 0; n < i; ++n)
      start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  std::string changed_byte = bytes_;
  // Byte 123456 is 52 and becomes 20, with the length unchanged.
  changed_byte[123456] = static_cast<char>(changed_byte[123456] ^ 0x20);
  const std::string other_signature = other_.sign(package_, "timestamp:1\tfile:package\thashed");
  // Made with the right key over the right bytes, so it is refused for its form alone.
  const std::string legacy = key_.sign(package_, "legacy", /*legacy=*/true);

  const struct {
    const char* name;
    std::string signature;
    std::string bytes;
    std::string pubkey;
    const char* expected;
  } cases[] = {
      {"a byte of the package", signature_, changed_byte, key_.pubkey, "does not match"},
      {"the package truncated", signature_, bytes_.substr(0, bytes_.size() - 1), key_.pubkey,
       "does not match"},
      {"the trusted comment", base64(with_line(text, 2, line(2) + "x")), bytes_, key_.pubkey,
       "trusted comment is not signed"},
      {"a byte of the global signature", base64(with_line(text, 3, flip_in_base64(line(3), 10))),
       bytes_, key_.pubkey, "trusted comment is not signed"},
      {"a byte of the signature", base64(with_line(text, 1, flip_in_base64(line(1), 40))), bytes_,
       key_.pubkey, "does not match"},
      {"signed by another key", other_signature, bytes_, key_.pubkey, "signed with another key"},
      {"checked against another key", signature_, bytes_, other_.pubkey, "signed with another key"},
      {"legacy form over the whole file", legacy, bytes_, key_.pubkey, "not of the prehashed form"},
      {"signature not base64", "!!" + signature_, bytes_, key_.pubkey, "is not base64"},
      {"inner line not base64", base64(with_line(text, 1, "RUQ*notbase64")), bytes_, key_.pubkey,
       "is not a minisign signature"},
      {"signature lines missing", base64(line(0) + "\n" + line(1) + "\n"), bytes_, key_.pubkey,
       "is not a minisign signature"},
      {"public key not base64", signature_, bytes_, key_.pubkey.substr(1),
       "public key is not base64"},
      {"public key of the wrong length", signature_, bytes_,
       base64("untrusted comment: k\n" + base64("Ed12345678") + "\n"), "not a minisign public key"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> failure = check(c.signature, c.bytes, c.pubkey);
    // ASSERT, because the next line dereferences the failure.
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_NE(failure->find(c.expected), std::string::npos) << c.name << ": " << *failure;
  }
}

}  // namespace
}  // namespace qv::updater
