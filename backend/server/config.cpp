/*
 * Builds the settings from environment variables, falling back to defaults or throwing where a
 * value is required or out of range, and signs the public API key with the configured secret.
 * load_config() fills the fields in an order that matters for the public URL, whose default is put
 * together from the host and port read before it.
 */
#include "config.hpp"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "jwt.hpp"

namespace qvb {
namespace {

std::string env(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset and gives the fallback.
  return v && *v ? std::string(v) : fallback;
}

std::size_t env_size(const char* name, std::size_t fallback, std::size_t min, std::size_t max) {
  const std::string text = env(name);
  if (text.empty())
    return fallback;
  std::size_t pos = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &pos);
  } catch (const std::exception&) {
    pos = 0;
  }
  // Trailing text fails the length check: "80x" stops at 2 of 3 characters. An input of -1 wraps
  // to a huge value in stoull and fails the maximum.
  if (pos != text.size() || v < min || v > max)
    throw std::runtime_error(std::string(name) + " must be a whole number from " +
                             std::to_string(min) + " to " + std::to_string(max));
  return static_cast<std::size_t>(v);
}

std::string required(const char* name) {
  std::string v = env(name);
  if (v.empty())
    throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

}  // namespace

Config load_config() {
  Config c;
  c.host = env("QV_BACKEND_HOST", c.host);
  c.port = static_cast<int>(env_size("QV_BACKEND_PORT", 54321, 1, 65535));
  c.public_url = env("QV_PUBLIC_URL", "http://" + c.host + ":" + std::to_string(c.port));
  c.db_url = required("QV_DB_URL");
  c.jwt_secret = required("QV_JWT_SECRET");
  if (c.jwt_secret.size() < 32)
    throw std::runtime_error("QV_JWT_SECRET must be at least 32 characters");
  c.data_dir = required("QV_DATA_DIR");
  c.dist_dir = env("QV_DIST_DIR");
  c.team_token_header = env("QV_TEAM_TOKEN_HEADER", c.team_token_header);
  // The cast matters because tolower is undefined for negative char values.
  for (auto& ch : c.team_token_header)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c.workers = env_size("QV_WORKERS", 16, 1, 512);
  c.db_pool = env_size("QV_DB_POOL", 8, 1, 256);
  c.body_limit = env_size("QV_BODY_LIMIT", 16u << 20, 1024, std::size_t(1) << 31);
  c.max_connections = env_size("QV_MAX_CONNECTIONS", 1024, 16, 65536);
  c.request_deadline = std::chrono::seconds(env_size("QV_REQUEST_SECONDS", 15, 1, 600));
  c.compress_loopback = env_size("QV_COMPRESS_LOOPBACK", 0, 0, 1) == 1;
  return c;
}

std::string public_api_key(const Config& config) {
  const nlohmann::json claims = {{"iss", "quorvanel"}, {"role", "anon"}};
  return jwt_sign(claims, config.jwt_secret);
}

}  // namespace qvb
