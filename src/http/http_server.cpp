#include "http/http_server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "http/http_admission.hpp"
#include "http/http_compress.hpp"
#include "http/http_message.hpp"

namespace qvb::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  RouteRule rule;
};

void not_found(Response& res) {
  res.status = 404;
  res.set_content("Not found", "text/plain; charset=utf-8");
}

bool carries_body(bhttp::verb v) {
  return v == bhttp::verb::post || v == bhttp::verb::put || v == bhttp::verb::patch;
}

// Only what the client sent can be refused with a status; a connection that closed or
// ran out of time gets no answer.
std::optional<std::pair<int, std::string>> refusal_for(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit)
    return std::pair{431, "the request headers are too large"};
  if (ec == bhttp::error::body_limit)
    return std::pair{413, "the request body is too large"};
  if (ec == bhttp::error::bad_content_length)
    return std::pair{400, "the request states conflicting or unreadable Content-Length"};
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return std::pair{400, "the request cannot be read as HTTP/1.1"};
  return std::nullopt;
}

class Session;

}  // namespace

struct Server::Impl {
  explicit Impl(Limits l)
      : limits(l),
        bodies(l.body_budget, l.large_body_bytes),
        large_handlers(l.large_bodies, std::min(l.large_waiting, l.max_connections / 2)),
        workers(l.workers) {}

  // Sessions still queued on the event loop when it is destroyed touch `connections`,
  // the room and the capacities on their way out, so these are declared (and live)
  // before `io`.
  Limits limits;
  std::atomic<std::size_t> connections{0};
  Room room;          // connections that may be closed to make room
  BodyBudget bodies;  // bytes of request bodies
  Turns large_handlers;
  std::vector<Route> routes;
  Handler post_routing;
  HeadCheck key_check;
  Refusal refusal = [](Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message, "text/plain; charset=utf-8");
  };
  net::io_context io{static_cast<int>(std::max<std::size_t>(1, limits.io_threads))};
  tcp::acceptor acceptor{io};
  net::thread_pool workers;

  void accept();
  bool make_room();
  // The route that `req` takes, its groups put in req.matches; null when none does.
  const Route* find_route(Request& req) const;
  // Whether the rule of `route` refuses `head` (its own check first, then the key); the
  // refusal is put in `res`.
  bool refuses(const Route& route, const Request& head, Response& res) const;
  Response answer(Request& req);
};

namespace {

// Past this, a request's freed memory is handed back to the system at once: the
// allocator would otherwise keep the pages of its arenas for later.
constexpr std::size_t kTrimAfterBytes = 1u << 20;
// How many request deadlines a request may wait in a line (for the body budget, or
// for a turn to run a large body's handler).
constexpr int kLineWaits = 4;
// The read buffer a keep-alive connection keeps between requests.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// The most of a body one read takes, and the first read's most: a body's buffer grows
// from that as its bytes arrive, so a connection that states a body and sends none of
// it holds little.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
constexpr std::size_t kFirstBodyReadBytes = 4 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)),
        server_(server),
        loopback_peer_(from_loopback(stream_.socket())),
        peer_address_(address_of(stream_.socket())) {
    ++server_.connections;
  }
  ~Session() {
    server_.room.unlist(this);
    body_share_.end();
    if (turn_place_)
      server_.large_handlers.withdraw(*turn_place_);
    --server_.connections;
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

  // Closes the connection if it still waits for a request's first byte, or reads a
  // head or a body, or its body waits for the body budget (on its own executor; the
  // server took it off the room's list).
  void close_if_idle() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_ || self->in_head_ || self->in_body_ || self->body_share_.waiting())
        self->close();
    });
  }

 private:
  const Limits& limits() const { return server_.limits; }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().header_bytes));
    parser_->body_limit(limits().body_bytes);
    // One deadline for the whole request: a client that trickles its headers or its
    // body is cut off when it passes, however steadily it sends.
    started_ = Clock::now();
    scanned_ = 0;
    if (has_request_line()) {
      // Sent behind the previous request.
      begin_head(started_);
      list(head_idle_from(started_, limits()));
      return read_header();
    }
    // A kept-alive connection may wait for its next request as long as a request may
    // take, unless the room is needed. With half the connections in use, a new one
    // must send its request line soon; a busy client may take seconds to, so it is
    // not hurried otherwise.
    waiting_ = true;
    // A new connection's wait for its first byte is part of its first head: it is not
    // closed for room before the connections that are idle.
    list(fresh_ ? head_idle_from(started_, limits()) : wait_idle_from(started_));
    stream_.expires_at(fresh_ && crowded() ? line_deadline(started_) : request_deadline());
    read_line();
  }

  bool crowded() const { return 2 * server_.connections.load() >= limits().max_connections; }
  Clock::time_point request_deadline() const { return started_ + limits().request_deadline; }
  Clock::time_point line_deadline(Clock::time_point from) const {
    return std::min(from + limits().line_deadline, request_deadline());
  }

  // Whether the buffer holds the end of a line; looks at each byte once per request.
  bool has_request_line() {
    const auto data = buffer_.data();
    const char* bytes = static_cast<const char*>(data.data());
    const bool found = std::memchr(bytes + scanned_, '\n', data.size() - scanned_) != nullptr;
    scanned_ = data.size();
    return found;
  }

  void read_line() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_line_bytes(ec, n);
                            });
  }

  void on_line_bytes(beast::error_code ec, std::size_t n) {
    if (waiting_) {
      waiting_ = false;
      begin_head(Clock::now());
      if (!fresh_ && !ec && crowded())
        stream_.expires_at(line_deadline(Clock::now()));
    }
    if (ec)
      return fail(ec);
    buffer_.commit(n);
    if (has_request_line())
      return read_header();
    if (buffer_.size() >= limits().header_bytes)
      return refuse(431, "the request headers are too large");
    read_line();
  }

  void read_header() {
    fresh_ = false;
    stream_.expires_at(request_deadline());
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void list(Clock::time_point idle_from) { server_.room.list(this, weak_from_this(), idle_from); }

  // The first bytes of a head came: a kept-alive session counts as idle from the end
  // of the head's grace (unless the server has just taken it off its list to close it).
  void begin_head(Clock::time_point now) {
    in_head_ = true;
    server_.room.move(this, head_idle_from(now, limits()));
  }

  // The request's head as a handler would see it, without its body.
  Request head_request() const {
    Request req;
    req.method = std::string(parser_->get().method_string());
    req.target = std::string(parser_->get().target());
    for (const auto& field : parser_->get())
      req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    read_target(req);
    req.loopback_peer = loopback_peer_;
    req.peer_address = peer_address_;
    return req;
  }

  void on_header(beast::error_code ec) {
    in_head_ = false;
    server_.room.unlist(this);
    if (ec)
      return fail(ec);
    const auto& head = parser_->get();
    if (head.target().size() > limits().target_bytes)
      return refuse(414, "the request target is too long");
    if (head.count(bhttp::field::transfer_encoding) > 0 ||
        (carries_body(head.method()) && !parser_->content_length())) {
      // Only a stated length bounds a body before it is read, whatever the method: a
      // chunked body would otherwise be read past the body budget.
      return refuse(411, "a request body needs a Content-Length header");
    }
    body_length_ = parser_->content_length().value_or(0);
    if (body_length_ > limits().body_bytes)
      return refuse(413, "the request body is too large");
    if (body_length_ > 0) {
      // The body is not read where it cannot change the answer.
      if (answer_from_head())
        return;
    }
    body_.clear();
    if (body_length_ > 0) {
      body_share_.begin(server_.bodies, body_length_);
      body_began_ = Clock::now();
    }
    const bool whole = buffer_.size() >= body_length_;
    if (!whole && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       head.version());
      bhttp::async_write(stream_, *cont,
                         [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                           if (wec)
                             return self->fail(wec);
                           self->read_body();
                         });
      return;
    }
    read_body();
  }

  // The body is read into body_ a part at a time. body_'s buffer grows (doubling, up to
  // the stated length) only as bytes arrive, and what it grows by is counted in the body
  // budget before it is taken: the budget holds what bodies take of memory, and a length
  // stated and not sent holds only a first small buffer.
  void read_body() {
    // A step under way when the connection was closed for room ends here: the body was
    // given back with it.
    if (!stream_.socket().is_open())
      return;
    const std::size_t arrived = body_.size();
    if (arrived == body_length_)
      return body_whole();
    const std::size_t left = body_length_ - arrived;
    const std::size_t buffered = std::min(buffer_.size(), left);
    const std::size_t want =
        arrived + (buffered > 0
                       ? buffered
                       : std::min(left, std::clamp(arrived, kFirstBodyReadBytes, kBodyReadBytes)));
    if (want > body_share_.held()) {
      const std::size_t room = std::min(body_length_, std::max(want, 2 * body_share_.held()));
      if (!body_share_.take(room - body_share_.held(), budget_resume()))
        return wait_for_budget();
      grow_body();
    }
    if (buffered > 0) {
      // Sent with the head.
      const auto data = buffer_.data();
      body_.append(static_cast<const char*>(data.data()), buffered);
      buffer_.consume(buffered);
      return read_body();
    }
    in_body_ = true;
    list(body_idle_from(body_began_, arrived, limits()));
    body_.resize(want);
    stream_.async_read_some(
        net::buffer(body_.data() + arrived, want - arrived),
        [self = shared_from_this(), arrived](beast::error_code ec, std::size_t n) {
          self->in_body_ = false;
          self->server_.room.unlist(self.get());
          self->body_.resize(arrived + n);
          if (ec)
            return self->fail(ec);
          self->read_body();
        });
  }

  // Gives body_ the buffer its share of the budget counts, no more: a string grown in
  // place may take more than it is asked for.
  void grow_body() {
    std::string grown;
    grown.reserve(body_share_.held());
    grown.append(body_);
    body_ = std::move(grown);
  }

  // The body stops being read until the budget has room. Waiting, it makes room at the
  // connection bound as it was when it stopped: it holds its share without moving.
  void wait_for_budget() {
    list(body_idle_from(body_began_, body_.size(), limits()));
    wait_in_line("the server holds too many request bodies; try again shortly");
  }

  // Called, on any thread, with the bytes the body budget granted to the body's wait.
  BodyShare::Resume budget_resume() {
    return [weak = weak_from_this()](BodyShare::Grant grant) {
      const auto self = weak.lock();
      if (!self)
        return;  // the bytes go back with the grant
      net::dispatch(self->stream_.get_executor(), [self, grant = std::move(grant)]() mutable {
        if (!self->body_share_.granted(std::move(grant)))
          return;
        self->leave_line();
        // The wait was the server's: the body's time starts again.
        self->body_began_ = Clock::now();
        self->stream_.expires_after(self->limits().request_deadline);
        self->grow_body();
        self->read_body();
      });
    };
  }

  // Takes the session out of its wait in a line; false when it no longer waits.
  bool leave_line() {
    if (!waiting_in_line_)
      return false;
    waiting_in_line_ = false;
    server_.room.unlist(this);
    line_timer_.cancel();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // the watch on the client
    return true;
  }

  // A whole body keeps its bytes until its handler is done, but no longer waits for more.
  void body_whole() {
    body_share_.whole();
    dispatch();
  }

  // The client is not the slow one here, so the wait has a longer bound of its own.
  // While it waits, a client that closes its connection is noticed: it is dropped.
  void wait_in_line(std::string refusal) {
    waiting_in_line_ = true;
    line_timer_.expires_after(kLineWaits * limits().request_deadline);
    line_timer_.async_wait(
        [self = shared_from_this(), refusal = std::move(refusal)](beast::error_code ec) {
          if (ec || !self->leave_line())
            return;
          self->withdraw_turn();
          self->refuse(503, refusal, "1");
        });
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (ec || !self->waiting_in_line_ || !self->peer_gone())
                                    return;  // bytes behind the request: it stays
                                  self->leave_line();
                                  self->withdraw_turn();
                                  self->close();
                                });
  }

  void withdraw_turn() {
    if (turn_place_)
      server_.large_handlers.withdraw(*std::exchange(turn_place_, std::nullopt));
  }

  // Whether the client has closed its end (or the connection has failed), seen without
  // taking a byte of what it may have sent.
  bool peer_gone() {
    char byte;
    const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void fail(const beast::error_code& ec) {
    if (auto r = refusal_for(ec))
      return refuse(r->first, r->second);
    close();
  }

  void refuse(int status, const std::string& message, const std::string& retry_after = "") {
    body_share_.end();
    Response res;
    server_.refusal(res, status, message);
    if (!retry_after.empty())
      res.set_header("Retry-After", retry_after);
    // With the headers in hand, a page's script may read the refusal too (CORS).
    if (parser_ && parser_->is_header_done() && server_.post_routing)
      server_.post_routing(head_request(), res);
    keep_alive_ = false;
    head_ = false;
    write(std::move(res));
  }

  // A request that states a body is answered from its head when the body cannot change
  // the answer: no route takes it, its route refuses the head, or its route reads no
  // body. The body stays unread, and the connection is closed after the answer. False
  // when the body is to be read.
  bool answer_from_head() {
    Request head = head_request();
    Response res;
    const Route* route = server_.find_route(head);
    if (route && !server_.refuses(*route, head, res)) {
      if (route->rule.reads_body)
        return false;
      body_left_ = true;
      run_handler();
      return true;
    }
    if (!route)
      not_found(res);
    if (server_.post_routing)
      server_.post_routing(head, res);
    body_left_ = true;
    head_ = head.method == "HEAD";
    write(std::move(res));
    return true;
  }

  // A large body's handler waits for its turn, so that large requests never take
  // every worker.
  void dispatch() {
    stream_.expires_never();
    if (body_.size() < limits().large_body_bytes)
      return run_handler();
    // A client that sent a large request and hung up at once wants no answer: its
    // handler would only take a turn from the others.
    if (peer_gone())
      return close();
    std::uint64_t place = 0;
    switch (server_.large_handlers.take(turn_waiter(), &place)) {
      case Turns::Taken::now:
        large_turn_ = turn_held();
        return run_handler();
      case Turns::Taken::queued:
        turn_place_ = place;
        return wait_in_line("the server is busy with other large requests; try again shortly");
      case Turns::Taken::full:
        return refuse(503, "the server is busy with other large requests; try again shortly", "1");
    }
  }

  Held turn_held() {
    return Held([server = &server_] { server->large_handlers.give_back(); });
  }

  Turns::Waiter turn_waiter() {
    return [weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self)
        return false;
      net::dispatch(self->stream_.get_executor(), [self] {
        Held turn = self->turn_held();  // handed on unless the request still waits
        self->turn_place_.reset();
        if (!self->leave_line())
          return;
        if (self->peer_gone())
          return self->close();
        self->large_turn_ = std::move(turn);
        self->run_handler();
      });
      return true;
    };
  }

  // The handler runs on a request worker, with the whole request in hand.
  void run_handler() {
    auto message = parser_->release();
    parser_.reset();
    message.body() = std::move(body_);
    body_ = std::string();
    // A large body grew the buffer; a connection kept alive keeps only a small one.
    if (buffer_.capacity() > kKeptBufferBytes)
      buffer_.shrink_to_fit();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    net::post(server_.workers,
              [self = shared_from_this(), message = std::move(message),
               bytes = body_share_.hand_over(), turn = std::move(large_turn_)]() mutable {
                Response res;
                try {
                  Request req = to_request(std::move(message));
                  req.loopback_peer = self->loopback_peer_;
                  req.peer_address = self->peer_address_;
                  res = self->server_.answer(req);
                } catch (const std::exception& e) {
                  // Out of memory while copying the request, for one: the worker lives on.
                  res = Response();
                  self->server_.refusal(res, 500, "the request failed inside the server");
                }
                turn.release();
                const std::size_t body_bytes = bytes.bytes();
                bytes.release();
                if (body_bytes >= kTrimAfterBytes)
                  malloc_trim(0);
                net::post(self->stream_.get_executor(),
                          [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
              });
  }

  // Takes the body over; the message is left without it.
  static Request to_request(bhttp::request<bhttp::string_body>&& m) {
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    for (const auto& field : m)
      req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(m.body());
    read_target(req);
    return req;
  }

  void write(Response res) {
    // Bytes of a body left unread would be taken for the next request.
    if (body_left_)
      keep_alive_ = false;
    if (auto c = res.headers.find("Connection");
        c != res.headers.end() && beast::iequals(c->second, "close"))
      keep_alive_ = false;
    auto reply = std::make_shared<bhttp::response<bhttp::string_body>>();
    reply->result(static_cast<unsigned>(res.status));
    reply->version(11);
    for (const auto& [name, value] : res.headers)
      if (!beast::iequals(name, "Connection") && !beast::iequals(name, "Content-Length"))
        reply->insert(name, value);
    reply->set(bhttp::field::content_length, std::to_string(res.body.size()));
    if (!head_)
      reply->body() = std::move(res.body);
    reply->keep_alive(keep_alive_);
    stream_.expires_after(limits().write_deadline);
    bhttp::async_write(stream_, *reply,
                       [self = shared_from_this(), reply](beast::error_code ec, std::size_t) {
                         if (ec)
                           return self->close();
                         if (!self->keep_alive_)
                           return self->drain_and_close();
                         self->read_request();
                       });
  }

  // A refused request may leave unread bytes behind; closing at once would answer them
  // with a reset that can destroy the reply before the client reads it. So the reply
  // is followed by an end of sending, and what still arrives is read away for a
  // short while.
  void drain_and_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec)
                                return self->close();
                              self->drain();
                            });
  }

  void close() {
    leave_line();
    body_share_.end();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  static bool from_loopback(const tcp::socket& socket) {
    beast::error_code ec;
    const auto address = socket.remote_endpoint(ec).address();
    if (ec)
      return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
  }

  static std::string address_of(const tcp::socket& socket) {
    beast::error_code ec;
    const auto address = socket.remote_endpoint(ec).address();
    if (ec)
      return "";
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  const bool loopback_peer_;
  const std::string peer_address_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string body_;             // of the request being read
  std::size_t body_length_ = 0;  // as stated
  BodyShare body_share_;         // body_'s buffer, counted in the body budget
  Clock::time_point body_began_;
  Held large_turn_;                          // of a large body's handler
  std::optional<std::uint64_t> turn_place_;  // while waiting for that turn
  net::steady_timer line_timer_{stream_.get_executor()};
  bool waiting_in_line_ = false;
  Clock::time_point started_;
  std::size_t scanned_ = 0;  // bytes of the buffer looked at for the request line
  bool fresh_ = true;        // no request line seen yet on this connection
  bool waiting_ = false;     // for a request's first byte
  bool in_head_ = false;     // between a head's first byte and its end
  bool in_body_ = false;     // a read of the body is under way
  bool keep_alive_ = true;
  bool head_ = false;
  bool body_left_ = false;  // a stated body was left unread: the connection ends
  std::array<char, 4096> scratch_{};
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted)
      return;
    if (!ec) {
      // Past the bound, an idle connection makes room; with none, the new one is closed
      // at once: it would only wait.
      if (connections.load() < limits.max_connections || make_room())
        std::make_shared<Session>(std::move(socket), *this)->start();
    } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      // Out of descriptors: try again shortly instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    accept();
  });
}

bool Server::Impl::make_room() {
  const auto chosen = std::static_pointer_cast<Session>(room.take_first());
  if (!chosen)
    return false;
  chosen->close_if_idle();
  return true;
}

const Route* Server::Impl::find_route(Request& req) const {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const auto& r : routes) {
    std::smatch m;
    if (r.method == method && std::regex_match(req.path, m, r.pattern)) {
      req.matches.assign(m.begin(), m.end());
      return &r;
    }
  }
  return nullptr;
}

bool Server::Impl::refuses(const Route& route, const Request& head, Response& res) const {
  if (route.rule.check && route.rule.check(head, res))
    return true;
  return route.rule.needs_key && key_check && key_check(head, res);
}

Response Server::Impl::answer(Request& req) {
  Response res;
  if (const Route* r = find_route(req)) {
    try {
      r->handler(req, res);
    } catch (const MessageError& e) {
      res = Response();
      refusal(res, 400, e.what());
    } catch (const std::exception& e) {
      std::cerr << "qv-backend: " << req.method << " " << req.path << " failed: " << e.what()
                << std::endl;
      res = Response();
      refusal(res, 500, "the request failed inside the server");
    }
  } else {
    not_found(res);
  }
  if (post_routing)
    post_routing(req, res);
  apply_byte_range(req, res);
  if (limits.compress_loopback || !req.loopback_peer)
    compress_reply(req, res);
  return res;
}

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() {
  stop();
}

void Server::route(const std::string& method, const std::string& pattern, Handler handler,
                   RouteRule rule) {
  impl_->routes.push_back({method, std::regex(pattern), std::move(handler), std::move(rule)});
}

void Server::set_post_routing(Handler handler) {
  impl_->post_routing = std::move(handler);
}

void Server::set_refusal(Refusal refusal) {
  impl_->refusal = std::move(refusal);
}

void Server::set_key_check(HeadCheck check) {
  impl_->key_check = std::move(check);
}

bool Server::bind(const std::string& host, int port) {
  beast::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec)
    return false;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec)
    a.set_option(net::socket_base::reuse_address(true), ec);
  // A program started from this one must not inherit the listener.
  if (!ec && ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec.assign(errno, beast::system_category());
  if (!ec)
    a.bind(endpoint, ec);
  if (!ec)
    a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    return false;
  }
  return true;
}

void Server::run() {
  impl_->accept();
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->limits.io_threads; ++i)
    threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : threads)
    t.join();
  impl_->workers.join();
}

void Server::stop() {
  impl_->io.stop();
}

void Server::close_listener() {
  // The acceptor belongs to the event loop: it is closed there, unless no loop runs.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  net::post(impl_->io, [impl = impl_.get(), closed] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    closed->set_value();
  });
  if (impl_->io.stopped() || done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  }
}

}  // namespace qvb::http
