/*
 * Signs and verifies HS256 tokens, and supplies the base64url, SHA-256 and random hex helpers
 * around them. Signing encodes header and claims, joins them with a dot and appends the HMAC of
 * that text. Verifying goes the other way but checks the HMAC over the received text first, and
 * parses the JSON only once it matches. Failures in decoding, signature or expiry come back as
 * nullopt.
 */
#include "jwt.hpp"

#include <sodium.h>

#include <chrono>
#include <vector>

namespace qvb {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes the standard alphabet's + and / as well as the URL forms - and _. Returns the six-bit
// value, or -1 for a character in neither.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '-' || c == '+')
    return 62;
  if (c == '_' || c == '/')
    return 63;
  return -1;
}

// Returns the 32 raw bytes, not text; callers encode or compare them as they are. The key may have
// any length.
std::string hmac_sha256(std::string_view data, std::string_view key) {
  crypto_auth_hmacsha256_state state;
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  crypto_auth_hmacsha256_final(&state, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

}  // namespace

// Writes no padding: a last single byte becomes two characters and a last pair three, so "M" gives
// "TQ" and "Ma" gives "TWE".
std::string base64url_encode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Written as an addition because in.size() - 2 would wrap around for inputs shorter than two
  // bytes.
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view in) {
  while (!in.empty() && in.back() == '=')
    in.remove_suffix(1);
  // A single leftover character carries six bits, too few for a byte.
  if (in.size() % 4 == 1)
    return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = decode_char(c);
    if (v < 0)
      return std::nullopt;
    // Old bits run off the top of acc harmlessly, since only the lowest ones still count. For
    // "TQ", 19 and 16 make 1232; shifted right by 4 that is 77, "M", with four zero bits left.
    // "TR" leaves a 1 there and is refused.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Only the canonical spelling: leftover bits must be zero, so that no two texts
  // decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0)
    return std::nullopt;
  return out;
}

std::string jwt_sign(const nlohmann::json& claims, std::string_view secret) {
  // The signature covers the encoded text, so the verifier never has to reproduce the same JSON
  // spelling.
  const std::string signing_input =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(signing_input, secret));
}

std::optional<nlohmann::json> jwt_verify(std::string_view token, std::string_view secret) {
  const auto first = token.find('.');
  // Exactly two dots are required. When the first is missing, npos is passed on so that one test
  // covers both cases.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  const auto signature = base64url_decode(token.substr(second + 1));
  const std::string expected = hmac_sha256(token.substr(0, second), secret);
  // The sizes must be compared first, as sodium_memcmp reads expected.size() bytes from both
  // sides. It takes the same time wherever the bytes differ, which an ordinary comparison does not
  // promise.
  if (!signature || signature->size() != expected.size() ||
      sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  const auto header_text = base64url_decode(token.substr(0, first));
  const auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!header_text || !payload_text)
    return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the is_object tests below turn
  // into nullopt.
  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  auto claims = nlohmann::json::parse(*payload_text, nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "HS256" || !claims.is_object())
    return std::nullopt;
  // A token without exp does not expire. One with exp is refused from that very second on: exp
  // 1000 fails when now is 1000. An exp that is not a number is refused too.
  if (claims.contains("exp")) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (!claims["exp"].is_number() || claims["exp"].get<double>() <= static_cast<double>(now))
      return std::nullopt;
  }
  return claims;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(out, sizeof out);
}

// The argument counts random bytes, so the text is twice as long: 16 gives 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  return to_hex(buf.data(), buf.size());
}

}  // namespace qvb
