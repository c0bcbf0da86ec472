/*
 * Decodes keys and signatures through two layers of base64, the outer around the whole file text
 * and the inner on single lines, and checks a package against them. The key is parsed first,
 * because parse_signature compares key ids with it; the verifier then hashes the package piece by
 * piece, and finish tests the digest and the comment. Parsing looks at form and key id only, so a
 * Signature proves nothing until finish has returned no failure.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Far above any real key or signature file; keeps a hostile manifest from making us
// decode megabytes.
constexpr std::size_t kMaxFileText = 8192;

// Runs sodium_init once for the process, whichever thread or entry point comes first; both parsers
// and the verifier's constructor call it before they use the library.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0)
      std::abort();  // no usable random source: nothing can be verified safely
  });
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Room for the decoded bytes, with the division rounded down and three bytes added: 56
  // characters give 45 where 42 are needed. The vector is cut to the real length after decoding.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop at a foreign character and still report success, so
  // `end` is compared with the end of the text to refuse anything left over.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    // A final line end leaves the text empty here, so "a\r\nb\n" gives two lines and not a third,
    // empty one.
    text.remove_prefix(end + 1);
  }
  return lines;
}

Outcome<std::string> file_text(std::string_view base64_of_file, const char* what) {
  if (base64_of_file.size() > kMaxFileText)
    return Failure{std::string(what) + " is too long"};
  const auto bytes = from_base64(base64_of_file);
  if (!bytes)
    return Failure{std::string(what) + " is not base64"};
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Outcome<PublicKey> parse_public_key(std::string_view base64_of_file) {
  init_sodium();
  const Outcome<std::string> text = file_text(base64_of_file, "The update public key");
  if (const Failure* failure = failure_of(text))
    return *failure;
  const std::vector<std::string_view> lines = lines_of(*value_of(text));
  const auto bytes = lines.size() >= 2 ? from_base64(lines[1]) : std::nullopt;
  // 42 is 2 + 8 + 32. The size is tested before the bytes are indexed, and it keeps both copies
  // below in range.
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted || !bytes ||
      bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return Failure{"The update public key is not a minisign public key"};
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Outcome<Signature> parse_signature(std::string_view base64_of_file, const PublicKey& key) {
  init_sodium();
  const Outcome<std::string> text = file_text(base64_of_file, "The update signature");
  if (const Failure* failure = failure_of(text))
    return *failure;
  const std::vector<std::string_view> lines = lines_of(*value_of(text));
  const Failure malformed{"The update signature is not a minisign signature"};
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return malformed;
  }
  const auto main = from_base64(lines[1]);
  const auto global = from_base64(lines[3]);
  // 74 is 2 + 8 + 64, so the copies from offsets 2 and 10 stay in range.
  if (!main || main->size() != 74 || !global || global->size() != 64)
    return malformed;
  if ((*main)[0] != 'E' || (*main)[1] != 'D')
    return Failure{"The update signature is not of the prehashed form"};
  Signature signature;
  std::copy_n(main->begin() + 2, 8, signature.key_id.begin());
  // The id is only a label: a mismatch gives a clearer failure early, while a match still leaves
  // the decision to finish, which uses the key itself.
  if (signature.key_id != key.key_id)
    return Failure{"The update was signed with another key"};
  std::copy_n(main->begin() + 10, 64, signature.signature.begin());
  // Kept without its prefix, because the global signature covers the bare comment text.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

// The first field whose whole name matches wins. The size test keeps field[name.size()] in range,
// and the colon test keeps "version" from matching "versions:1". An empty value comes back as an
// empty text, not as nothing.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.size() > name.size() && field.substr(0, name.size()) == name &&
        field[name.size()] == ':')
      return std::string(field.substr(name.size() + 1));
    if (tab == std::string_view::npos)
      break;
    comment.remove_prefix(tab + 1);
  }
  return std::nullopt;
}

PrehashedVerifier::PrehashedVerifier() {
  init_sodium();
  // No key and a 64-byte digest; finish has to ask for the same length.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PrehashedVerifier::update(const void* data, std::size_t size) noexcept {
  crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
}

std::optional<Failure> PrehashedVerifier::finish(const PublicKey& key,
                                                 const Signature& signature) noexcept {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state_, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return Failure{"The update's signature does not match the downloaded package"};
  }
  // finish is noexcept, so a bad_alloc from building this buffer would end the process if it were
  // not caught here.
  try {
    std::vector<unsigned char> signed_comment(signature.signature.begin(),
                                              signature.signature.end());
    // The comment follows the 64 signature bytes directly, so a comment taken from another
    // signature fails the check.
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0) {
      return Failure{"The update signature's trusted comment is not signed by the update key"};
    }
  } catch (const std::bad_alloc&) {
    return Failure{"Out of memory while checking the update signature"};
  }
  return std::nullopt;
}

}  // namespace qv::updater
