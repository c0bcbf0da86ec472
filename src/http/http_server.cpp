#include "http/http_server.hpp"

#include <fcntl.h>
#include <malloc.h>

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
#include <cctype>
#include <cstring>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "app/byte_range.hpp"
#include "http/http_compress.hpp"
#include "http/http_message.hpp"

namespace qvb::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

bool Request::has_header(const std::string& name) const {
  return headers.count(name) > 0;
}

std::string Request::get_header_value(const std::string& name, std::size_t index) const {
  auto [it, end] = headers.equal_range(name);
  for (std::size_t i = 0; it != end; ++it, ++i)
    if (i == index)
      return it->second;
  return "";
}

std::size_t Request::get_header_value_count(const std::string& name) const {
  return headers.count(name);
}

bool Request::has_param(const std::string& name) const {
  return params.count(name) > 0;
}

std::string Request::get_param_value(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

bool Request::is_multipart_form_data() const {
  return get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0;
}

void Response::set_header(const std::string& name, const std::string& value) {
  headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& type) {
  body = std::move(content);
  headers.erase("Content-Type");
  headers.emplace("Content-Type", type);
}

namespace {

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
};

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

// A capacity that requests share first come, first served: bytes of bodies held, or
// handlers of large bodies running. One taker alone always fits, whatever it asks for,
// so that no request waits for what it could never have.
class Line {
 public:
  // Handed the weight when its turn comes; answers false when nothing waits any more.
  using Waiter = std::function<bool(std::size_t weight)>;

  explicit Line(std::size_t capacity) : capacity_(capacity) {}

  // Counts `weight` at once (true), or queues `waiter` to be handed it later.
  bool take(std::size_t weight, Waiter waiter) {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && fits(weight)) {
      held_ += weight;
      return true;
    }
    waiters_.emplace_back(weight, std::move(waiter));
    return false;
  }

  void give_back(std::size_t weight) {
    std::vector<std::pair<std::size_t, Waiter>> granted;
    {
      std::lock_guard lock(mutex_);
      held_ -= weight;
      while (!waiters_.empty() && fits(waiters_.front().first)) {
        held_ += waiters_.front().first;
        granted.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
      }
    }
    for (auto& [granted_weight, waiter] : granted)
      if (!waiter(granted_weight))
        give_back(granted_weight);
  }

 private:
  bool fits(std::size_t weight) const { return held_ == 0 || held_ + weight <= capacity_; }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::size_t held_ = 0;
  std::list<std::pair<std::size_t, Waiter>> waiters_;
};

// A weight counted in a line until released.
class Held {
 public:
  Held() = default;
  Held(Line& line, std::size_t weight) : line_(&line), weight_(weight) {}
  Held(Held&& o) noexcept
      : line_(std::exchange(o.line_, nullptr)), weight_(std::exchange(o.weight_, 0)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      release();
      line_ = std::exchange(o.line_, nullptr);
      weight_ = std::exchange(o.weight_, 0);
    }
    return *this;
  }
  ~Held() { release(); }
  std::size_t weight() const { return weight_; }
  void release() {
    if (line_)
      line_->give_back(weight_);
    line_ = nullptr;
    weight_ = 0;
  }

 private:
  Line* line_ = nullptr;
  std::size_t weight_ = 0;
};

}  // namespace

struct Server::Impl {
  explicit Impl(Limits l)
      : limits(l),
        bodies(l.body_budget),
        large_handlers(std::max<std::size_t>(1, l.large_bodies)),
        workers(l.workers) {}

  // A connection that may be closed to make room. The pointer stays valid while the
  // entry is listed: a session takes itself off its list before it is destroyed.
  struct Waiting {
    Session* session;
    std::weak_ptr<Session> owner;
    // When the wait or the head began (a new connection's first head: at the accept).
    std::chrono::steady_clock::time_point since;
  };
  using WaitList = std::list<Waiting>;

  // Sessions still queued on the event loop when it is destroyed touch `connections`,
  // the wait lists and the lines on their way out, so these are declared (and live)
  // before `io`.
  Limits limits;
  std::atomic<std::size_t> connections{0};
  std::mutex idle_mutex;
  WaitList idle;   // kept alive, waiting for a next request's first byte, longest first
  WaitList heads;  // new, or part way through a request head, the oldest head first
  Line bodies;     // bytes of request bodies
  Line large_handlers;
  std::vector<Route> routes;
  Handler post_routing;
  Refusal refusal = [](Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message, "text/plain; charset=utf-8");
  };
  net::io_context io{static_cast<int>(std::max<std::size_t>(1, limits.io_threads))};
  tcp::acceptor acceptor{io};
  net::thread_pool workers;

  void accept();
  WaitList* longest_idle();
  bool close_longest_idle();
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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket)),
        server_(server),
        loopback_peer_(from_loopback(stream_.socket())) {
    ++server_.connections;
  }
  ~Session() {
    unlist();
    --server_.connections;
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

  // Closes the connection if it still waits for a request's first byte or is still
  // reading a head (on its own executor; the server took it off its list).
  void close_if_idle() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_ || self->in_head_)
        self->close();
    });
  }

  // Where the session is listed, if it is; guarded by the server's idle_mutex.
  std::optional<Server::Impl::WaitList::iterator> listed_at_;
  Server::Impl::WaitList* listed_in_ = nullptr;

 private:
  using Clock = std::chrono::steady_clock;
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
      list(server_.heads, started_);
      return read_header();
    }
    // A kept-alive connection may wait for its next request as long as a request may
    // take, unless the room is needed. With half the connections in use, a new one
    // must send its request line soon; a busy client may take seconds to, so it is
    // not hurried otherwise.
    waiting_ = true;
    // A new connection's wait for its first byte is part of its first head: it is not
    // closed for room before the connections that are idle.
    list(fresh_ ? server_.heads : server_.idle, started_);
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

  void list(Server::Impl::WaitList& list, Clock::time_point since) {
    std::lock_guard lock(server_.idle_mutex);
    listed_in_ = &list;
    listed_at_ = list.insert(list.end(), {this, weak_from_this(), since});
  }

  void unlist() {
    std::lock_guard lock(server_.idle_mutex);
    if (listed_at_)
      listed_in_->erase(*listed_at_);
    listed_at_.reset();
  }

  // The first bytes of a head came: a kept-alive session moves from the idle
  // connections to the heads (unless the server has just taken it off its list to
  // close it).
  void begin_head(Clock::time_point now) {
    in_head_ = true;
    std::lock_guard lock(server_.idle_mutex);
    if (listed_at_ && listed_in_ == &server_.idle) {
      server_.heads.splice(server_.heads.end(), server_.idle, *listed_at_);
      listed_in_ = &server_.heads;
      (*listed_at_)->since = now;
    }
  }

  void on_header(beast::error_code ec) {
    in_head_ = false;
    unlist();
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
    if (parser_->content_length() && *parser_->content_length() > limits().body_bytes)
      return refuse(413, "the request body is too large");
    if (const auto length = parser_->content_length().value_or(0); length > 0) {
      // The body stays unread (the client's sending stalls) until other bodies are
      // done with; it then gets a whole request's time to arrive.
      if (!server_.bodies.take(length, waiter_in(server_.bodies)))
        return wait_in_line("the server holds too many request bodies; try again shortly");
      body_bytes_ = Held(server_.bodies, length);
    }
    read_body_after_header();
  }

  Line::Waiter waiter_in(Line& line) {
    return [weak = weak_from_this(), line = &line](std::size_t weight) {
      const auto self = weak.lock();
      if (!self)
        return false;
      net::dispatch(self->stream_.get_executor(), [self, line, weight] {
        Held turn(*line, weight);  // handed back unless the request still waits
        if (!self->waiting_in_line_)
          return;
        self->waiting_in_line_ = false;
        self->line_timer_.cancel();
        if (line == &self->server_.bodies) {
          self->body_bytes_ = std::move(turn);
          self->stream_.expires_after(self->limits().request_deadline);
          self->read_body_after_header();
        } else {
          self->large_turn_ = std::move(turn);
          self->run_handler();
        }
      });
      return true;
    };
  }

  // The client is not the slow one here, so the wait has a longer bound of its own.
  void wait_in_line(std::string refusal) {
    waiting_in_line_ = true;
    line_timer_.expires_after(kLineWaits * limits().request_deadline);
    line_timer_.async_wait(
        [self = shared_from_this(), refusal = std::move(refusal)](beast::error_code ec) {
          if (ec || !self->waiting_in_line_)
            return;
          self->waiting_in_line_ = false;
          self->refuse(503, refusal, "1");
        });
  }

  void read_body_after_header() {
    const auto& head = parser_->get();
    if (beast::iequals(head[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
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

  void read_body() {
    if (parser_->is_done())
      return dispatch();
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec)
                          return self->fail(ec);
                        self->dispatch();
                      });
  }

  void fail(const beast::error_code& ec) {
    if (auto r = refusal_for(ec))
      return refuse(r->first, r->second);
    close();
  }

  void refuse(int status, const std::string& message, const std::string& retry_after = "") {
    body_bytes_.release();
    Response res;
    server_.refusal(res, status, message);
    if (!retry_after.empty())
      res.set_header("Retry-After", retry_after);
    // With the headers in hand, a page's script may read the refusal too (CORS).
    if (parser_ && parser_->is_header_done() && server_.post_routing) {
      Request req;
      req.method = std::string(parser_->get().method_string());
      for (const auto& field : parser_->get())
        req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
      server_.post_routing(req, res);
    }
    keep_alive_ = false;
    head_ = false;
    write(std::move(res));
  }

  // A large body's handler waits for its turn, so that large requests never take
  // every worker.
  void dispatch() {
    stream_.expires_never();
    if (body_bytes_.weight() >= limits().large_body_bytes) {
      if (!server_.large_handlers.take(1, waiter_in(server_.large_handlers)))
        return wait_in_line("the server is busy with other large requests; try again shortly");
      large_turn_ = Held(server_.large_handlers, 1);
    }
    run_handler();
  }

  // The handler runs on a request worker, with the whole request in hand.
  void run_handler() {
    auto message = parser_->release();
    parser_.reset();
    // A large body grew the buffer; a connection kept alive keeps only a small one.
    if (buffer_.capacity() > kKeptBufferBytes)
      buffer_.shrink_to_fit();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    net::post(server_.workers,
              [self = shared_from_this(), message = std::move(message),
               body_bytes = std::move(body_bytes_), turn = std::move(large_turn_)]() mutable {
                Response res;
                try {
                  Request req = to_request(std::move(message));
                  req.loopback_peer = self->loopback_peer_;
                  res = self->server_.answer(req);
                } catch (const MessageError& e) {
                  self->server_.refusal(res, 400, e.what());
                } catch (const std::exception& e) {
                  // Out of memory while copying the request, for one: the worker lives on.
                  res = Response();
                  self->server_.refusal(res, 500, "the request failed inside the server");
                }
                turn.release();
                const bool large = body_bytes.weight() >= kTrimAfterBytes;
                body_bytes.release();
                if (large)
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
    if (req.is_multipart_form_data())
      read_form(req);
    return req;
  }

  void write(Response res) {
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

  beast::tcp_stream stream_;
  Server::Impl& server_;
  const bool loopback_peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Held body_bytes_;
  Held large_turn_;  // of a large body's handler
  net::steady_timer line_timer_{stream_.get_executor()};
  bool waiting_in_line_ = false;
  Clock::time_point started_;
  std::size_t scanned_ = 0;  // bytes of the buffer looked at for the request line
  bool fresh_ = true;        // no request line seen yet on this connection
  bool waiting_ = false;     // for a request's first byte
  bool in_head_ = false;     // between a head's first byte and its end
  bool keep_alive_ = true;
  bool head_ = false;
  std::array<char, 4096> scratch_{};
};

// One byte range of a file's answer, or 416; every other answer keeps its body whole.
void apply_byte_range(const Request& req, Response& res) {
  if (!res.byte_ranges || res.status != 200 || (req.method != "GET" && req.method != "HEAD"))
    return;
  res.set_header("Accept-Ranges", "bytes");
  const auto range = qv::answer_byte_range(req.get_header_value("Range"), res.body.size());
  using Kind = qv::ByteRangeAnswer::Kind;
  const std::string size = std::to_string(res.body.size());
  if (range.kind == Kind::unsatisfiable) {
    res.status = 416;
    res.body.clear();
    res.set_header("Content-Range", "bytes */" + size);
  } else if (range.kind == Kind::part) {
    res.status = 206;
    res.body = res.body.substr(range.first, range.last - range.first + 1);
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.last) + "/" + size);
  }
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted)
      return;
    if (!ec) {
      // Past the bound, an idle connection makes room; with none, the new one is closed
      // at once: it would only wait.
      if (connections.load() < limits.max_connections || close_longest_idle())
        std::make_shared<Session>(std::move(socket), *this)->start();
    } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      // Out of descriptors: try again shortly instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    accept();
  });
}

// The list whose first entry is to make room first: the connection that has counted
// as idle the longest, a head counting from the end of its grace. So a head within its
// grace goes only when no connection waits for a request and no head is past its
// grace, and then the oldest head: a new client is never shut out by half-sent heads.
Server::Impl::WaitList* Server::Impl::longest_idle() {
  if (heads.empty())
    return idle.empty() ? nullptr : &idle;
  if (idle.empty())
    return &heads;
  return idle.front().since <= heads.front().since + limits.head_grace ? &idle : &heads;
}

bool Server::Impl::close_longest_idle() {
  std::shared_ptr<Session> chosen;  // released after the lock: its end takes the lock
  {
    std::lock_guard lock(idle_mutex);
    while (!chosen) {
      WaitList* list = longest_idle();
      if (!list)
        break;
      const Waiting entry = list->front();
      list->pop_front();
      entry.session->listed_at_.reset();
      chosen = entry.owner.lock();
    }
  }
  if (!chosen)
    return false;
  chosen->close_if_idle();
  return true;
}

Response Server::Impl::answer(Request& req) {
  Response res;
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool routed = false;
  for (const auto& r : routes) {
    std::smatch m;
    if (r.method != method || !std::regex_match(req.path, m, r.pattern))
      continue;
    req.matches.assign(m.begin(), m.end());
    try {
      r.handler(req, res);
    } catch (const std::exception& e) {
      std::cerr << "qv-backend: " << req.method << " " << req.path << " failed: " << e.what()
                << std::endl;
      res = Response();
      refusal(res, 500, "the request failed inside the server");
    }
    routed = true;
    break;
  }
  if (!routed) {
    res.status = 404;
    res.set_content("Not found", "text/plain; charset=utf-8");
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

void Server::route(const std::string& method, const std::string& pattern, Handler handler) {
  impl_->routes.push_back({method, std::regex(pattern), std::move(handler)});
}

void Server::set_post_routing(Handler handler) {
  impl_->post_routing = std::move(handler);
}

void Server::set_refusal(Refusal refusal) {
  impl_->refusal = std::move(refusal);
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
