#pragma once

// The HTTP/1.1 layer of qv-backend. One event loop reads every request whole (its
// headers capped in size, one deadline for headers and body together); only then
// does a request worker run its handler. A slow or idle connection therefore holds
// no worker, and the number of open connections is bounded apart from the workers.
// Large bodies' handlers take a few turns, so they never hold every worker. What a
// connection holds of the shared capacities, and which one makes room at the bound,
// are the admission rules (http_admission.hpp).

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvb::http {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseLess>;
using Params = std::multimap<std::string, std::string>;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // percent-decoded, without the query
  Params params;       // the query, decoded ('+' is a space)
  Headers headers;
  std::string body;
  std::vector<std::string> matches;  // the route's groups; [0] is the whole path
  bool loopback_peer = false;        // sent from a loopback address
  std::string peer_address;          // the sender's IP address (an IPv4-mapped one as IPv4)

  bool has_header(const std::string& name) const;
  std::string get_header_value(const std::string& name, std::size_t index = 0) const;
  std::size_t get_header_value_count(const std::string& name) const;
  bool has_param(const std::string& name) const;
  std::string get_param_value(const std::string& name) const;
  bool is_multipart_form_data() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // The body is a file's bytes, of which one byte range may be asked (206). Every
  // other answer ignores Range: a part of a JSON reply is no reply.
  bool byte_ranges = false;

  void set_header(const std::string& name, const std::string& value);
  void set_content(std::string content, const std::string& type);
};

using Handler = std::function<void(const Request&, Response&)>;
// Fills the answer to a request refused before any handler saw it.
using Refusal = std::function<void(Response&, int status, const std::string& message)>;
// Sees the head of a request that states a body (method, target, path, params, headers
// and the route's groups; the body is empty) before a byte of the body is read. When it
// answers true it has filled the answer.
using HeadCheck = std::function<bool(const Request& head, Response& res)>;

// What a route settles from a request's head alone. A request that states a body is
// looked up by its head before a byte of the body is read; one that its route refuses,
// or sends to a route that reads no body, or to no route at all (404), is answered at
// once: its body is left unread and the connection closed after the answer.
struct RouteRule {
  // Served only with a valid API key: without one the server's key check
  // (Server::set_key_check) refuses the head.
  bool needs_key = false;
  // The handler never looks at a body, so it runs from the head.
  bool reads_body = true;
  // The route's own refusals of a head whatever its body holds (an unknown name in the
  // path, say), tried before the key.
  HeadCheck check;

  static RouteRule bodiless() { return {false, false, nullptr}; }
  static RouteRule keyed(HeadCheck check = nullptr) { return {true, true, std::move(check)}; }
};

struct Limits {
  std::size_t header_bytes = 64 * 1024;  // request line and header lines together (431)
  std::size_t target_bytes = 8 * 1024;   // the request target (414)
  std::size_t body_bytes = 16u << 20;    // request body (413)
  // From the first byte awaited to the last byte of the body; a keep-alive connection
  // waiting for its next request waits at most this long too.
  std::chrono::milliseconds request_deadline{15000};
  // With half of max_connections open, a new connection's first request line must be
  // whole this soon after the accept, and any request line this soon after its first
  // byte.
  std::chrono::milliseconds line_deadline{5000};
  // A request head (request line and headers) not whole this long after its first byte
  // (a new connection's first head: after the accept) counts as idle from then on when
  // max_connections is reached: a client sends its head at once, so one still
  // half-sent holds its connection for nothing. A head within it is closed for room
  // only when no other connection can be.
  std::chrono::milliseconds head_grace{2000};
  std::chrono::milliseconds write_deadline{15000};
  std::size_t workers = 16;    // handlers running at once
  std::size_t io_threads = 2;  // the event loop's threads
  // Past this many open connections, one is closed to make room: the one that counts as
  // idle earliest (waiting for its next request; a head past head_grace; a body past
  // body_grace and behind body_min_rate, or waiting for the body budget, counted as it
  // was when it stopped being read), else the one nearest to counting so. One that runs
  // its handler, writes its answer or waits for a turn is never closed; with no other,
  // the new connection is closed on accept.
  std::size_t max_connections = 1024;
  // A body counts as stalled, for making room at max_connections, from this long after
  // its first awaited byte, put off by the time its arrived bytes buy at body_min_rate
  // (bytes a second): one that stops, or trickles slower, makes room before the
  // connections that are working. (A body is cut off at the request deadline too.)
  std::chrono::milliseconds body_grace{2000};
  std::size_t body_min_rate = 64 * 1024;
  // Bytes of request bodies held at once: the memory each takes for what has arrived of
  // it (its buffer grows, doubling, as bytes arrive), from its first bytes to the end of
  // its handler. A body whose next bytes would pass it is left unread (its client's
  // sending stalls) until others are done with, and refused with 503 and Retry-After if
  // four request deadlines pass first. Bodies of large_body_bytes or more hold three
  // quarters of it at most, so small bodies are never kept waiting by large ones. When
  // only bodies still being read hold bytes, the oldest of them gets its bytes, so the
  // bound is passed by one body at most.
  std::size_t body_budget = 256u << 20;
  // Handlers of bodies of large_body_bytes or more running at once. A large request
  // read whole past it waits its turn holding no worker, and is refused with 503 and
  // Retry-After if four request deadlines pass first; so large writes always leave
  // workers (and the database connections they would take) to the small requests
  // beside them. Keep it below `workers`.
  std::size_t large_body_bytes = 256 * 1024;
  std::size_t large_bodies = 4;
  // Large requests waiting for a turn at once, and never more than half of
  // max_connections; one more is refused at once with 503 and Retry-After. A waiting
  // request whose client closes its connection is dropped: its handler never runs.
  std::size_t large_waiting = 256;
  // Replies to a peer on a loopback address go uncompressed unless this is set: there
  // the bytes cost nothing to move, while packing and unpacking them costs both ends
  // CPU (a browser spends more time inflating a page of rows than receiving it).
  bool compress_loopback = false;
};

class Server {
 public:
  explicit Server(Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `pattern` must match the whole decoded path. HEAD requests take the GET routes
  // and are answered without the body. Routes are tried in the order added.
  void route(const std::string& method, const std::string& pattern, Handler handler,
             RouteRule rule = {});
  // Runs on every answer of a request that was read whole (CORS, for instance), and on
  // every answer given from a head.
  void set_post_routing(Handler handler);
  void set_refusal(Refusal refusal);
  // Refuses the head of a request to a route that needs a key when it carries no valid
  // one (true: the refusal is filled in). Without it, such routes' handlers decide.
  void set_key_check(HeadCheck check);

  // Listens on host:port with the system's longest accept backlog; false when the
  // address cannot be bound.
  bool bind(const std::string& host, int port);
  // Serves until stop() (from any thread).
  void run();
  void stop();
  // Closes the listening socket, so another process may bind the address; open
  // connections are served on until stop().
  void close_listener();

  struct Impl;  // the event loop, the workers and the routes (in the source only)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvb::http
