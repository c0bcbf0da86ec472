#pragma once

// Settings of qv-backend, all from the environment (secrets never on the command line):
//   QV_BACKEND_HOST      listen address (127.0.0.1)
//   QV_BACKEND_PORT      listen port (54321)
//   QV_PUBLIC_URL        the server's own base URL, as pages reach it (http://HOST:PORT)
//   QV_DB_URL            libpq connection string of the login role (required)
//   QV_JWT_SECRET        HS256 secret of the public API key and signed URLs (required)
//   QV_DATA_DIR          folder for stored objects (required)
//   QV_DIST_DIR          the pages' folder served at / (optional)
//   QV_TEAM_TOKEN_HEADER request header with the device token (x-team-token)
//   QV_WORKERS           request threads (16): handlers running at once; a request is
//                        read whole before it takes one (calls that wait for a turn
//                        to check a password have 32 more of their own)
//   QV_DB_POOL           database connections, the bound on concurrent requests (8);
//                        requests with bodies of 256 KiB or more run at most half as
//                        many at once (and half the workers), the rest wait their turn;
//                        calls that check a password or a PIN a quarter (at least one),
//                        32 more wait their turn, taken by each client address in turn,
//                        and past them such a call is answered 503 with Retry-After
//   QV_BODY_LIMIT        request body limit in bytes (16 MiB)
//   QV_MAX_CONNECTIONS   open connections (1024); past it the longest idle one (one
//                        waiting for its next request, or with a request head still
//                        half-sent after 2 s), else the oldest half-sent head, is
//                        closed to make room, and with neither the new one is
//   QV_REQUEST_SECONDS   time a request may take to arrive, headers and body (15);
//                        also the longest wait of an idle keep-alive connection
//                        (with half the connections open, a request line must come
//                        within 5 s)

#include <chrono>
#include <cstddef>
#include <string>

namespace qvb {

struct Config {
  std::string host = "127.0.0.1";
  int port = 54321;
  std::string public_url;
  std::string db_url;
  std::string jwt_secret;
  std::string data_dir;
  std::string dist_dir;
  std::string team_token_header = "x-team-token";
  std::size_t workers = 16;
  std::size_t db_pool = 8;
  std::size_t body_limit = 16u << 20;
  std::size_t max_connections = 1024;
  std::chrono::seconds request_deadline{15};
  bool compress_loopback = false;  // compress replies to loopback peers too
};

// Reads the settings; throws std::runtime_error naming a missing or bad one.
Config load_config();

// The public API key the server hands to pages: {"iss":"quorvanel","role":"anon"}.
std::string public_api_key(const Config& config);

}  // namespace qvb
