#pragma once

// HS256 JSON Web Tokens: the public API key and the storage signed-URL tokens.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qvb {

std::string base64url_encode(std::string_view bytes);
// Unpadded or padded base64url; nullopt for other characters or a non-canonical tail.
std::optional<std::string> base64url_decode(std::string_view text);

// header.payload.signature with {"alg":"HS256","typ":"JWT"}.
std::string jwt_sign(const nlohmann::json& claims, std::string_view secret);

// The claims when the signature matches `secret`, the algorithm is HS256 and an
// `exp` claim, when present, lies in the future; nullopt otherwise.
std::optional<nlohmann::json> jwt_verify(std::string_view token, std::string_view secret);

// Lower-case hex of SHA-256.
std::string sha256_hex(std::string_view bytes);

// Random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace qvb
