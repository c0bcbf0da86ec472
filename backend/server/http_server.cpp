/*
 * Serves HTTP/1.1 with Boost.Beast: event loop threads accept connections and do the reading and
 * writing, while a separate pool of workers runs the route handlers. A Session reads the head,
 * checks it, reads the body, hands the whole request to a worker, gets the response back on its
 * own strand, writes it and starts over while the connection is kept alive. Routes and hooks are
 * read by several threads without a lock, so they have to be set before run(). run() blocks until
 * stop() ends the loop and the workers have finished.
 */
#include "http_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "app/byte_range.hpp"
#include "http_message.hpp"

namespace qvb::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Orders names without regard to case, so "Host" and "host" compare as equal keys. The unsigned
// char parameters keep tolower defined for bytes above 127.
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
  // emplace does not overwrite, so the old type has to go first for a second call to take effect.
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
  // The category comparison catches the parser's remaining errors, such as a malformed request
  // line. The two exceptions mean that the client stopped sending.
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return std::pair{400, "the request cannot be read as HTTP/1.1"};
  return std::nullopt;
}

}  // namespace

struct Server::Impl {
  explicit Impl(Limits l) : limits(l), workers(l.workers) {}

  // Sessions still queued on the event loop when it is destroyed touch `connections`
  // on their way out, so it is declared (and lives) before `io`.
  Limits limits;
  std::atomic<std::size_t> connections{0};
  std::vector<Route> routes;
  Handler post_routing;
  Refusal refusal = [](Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message, "text/plain; charset=utf-8");
  };
  // Members are initialised in declaration order, so limits has to stand above io, which reads it.
  // The hint is at least one thread even when io_threads is 0.
  net::io_context io{static_cast<int>(std::max<std::size_t>(1, limits.io_threads))};
  tcp::acceptor acceptor{io};
  net::thread_pool workers;

  void accept();
  Response answer(Request& req);
};

namespace {

// One connection. The shared_ptr captured in each pending operation keeps it alive; when the last
// one is dropped, the destructor lowers the connection count. Workers do not read or write the
// stream themselves but post the response back to its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& server) : stream_(std::move(socket)), server_(server) {
    ++server_.connections;
  }
  ~Session() { --server_.connections; }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

 private:
  const Limits& limits() const { return server_.limits; }

  void read_request() {
    // A Beast parser handles a single message, so each request gets a new one and its limits are
    // set again. buffer_ is kept, since it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().header_bytes));
    parser_->body_limit(limits().body_bytes);
    // One deadline for the whole request: a client that trickles its headers or its
    // body is cut off when it passes, however steadily it sends.
    stream_.expires_after(limits().request_deadline);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec)
      return fail(ec);
    const auto& head = parser_->get();
    if (head.target().size() > limits().target_bytes)
      return refuse(414, "the request target is too long");
    if (carries_body(head.method()) &&
        (!parser_->content_length() || head.count(bhttp::field::transfer_encoding) > 0)) {
      // Only a stated length bounds a body before it is read.
      return refuse(411, "a request body needs a Content-Length header");
    }
    if (parser_->content_length() && *parser_->content_length() > limits().body_bytes)
      return refuse(413, "the request body is too large");
    // Such a client may hold back its body until it gets the interim 100 reply. cont is captured
    // so that the message outlives the asynchronous write.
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

  void refuse(int status, const std::string& message) {
    Response res;
    server_.refusal(res, status, message);
    // With the headers in hand, a page's script may read the refusal too (CORS).
    if (parser_ && parser_->is_header_done() && server_.post_routing) {
      // The hook gets just the method and headers here; path, parameters and body are not filled
      // in.
      Request req;
      req.method = std::string(parser_->get().method_string());
      for (const auto& field : parser_->get())
        req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
      server_.post_routing(req, res);
    }
    // Unread body bytes could be taken for the next request, so the connection is not reused.
    keep_alive_ = false;
    head_ = false;
    write(std::move(res));
  }

  // The handler runs on a request worker, with the whole request in hand.
  void dispatch() {
    // Time spent waiting for a worker and in the handler does not count against the request
    // deadline; write() sets a new one.
    stream_.expires_never();
    auto message = parser_->release();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;
    net::post(server_.workers, [self = shared_from_this(), message = std::move(message)]() mutable {
      Response res;
      try {
        Request req = to_request(message);
        res = self->server_.answer(req);
      } catch (const MessageError& e) {
        self->server_.refusal(res, 400, e.what());
      } catch (const std::exception& e) {
        // Out of memory while copying the request, for one: the worker lives on.
        res = Response();
        self->server_.refusal(res, 500, "the request failed inside the server");
      }
      // Back to the connection's strand, so that the write does not start on a worker thread.
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
  }

  static Request to_request(const bhttp::request<bhttp::string_body>& m) {
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    for (const auto& field : m)
      req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    req.body = m.body();
    read_target(req);
    if (req.is_multipart_form_data())
      read_form(req);
    return req;
  }

  void write(Response res) {
    // A handler can end the connection through this header. It is not copied below, as
    // keep_alive() writes the matching one.
    if (auto c = res.headers.find("Connection");
        c != res.headers.end() && beast::iequals(c->second, "close"))
      keep_alive_ = false;
    // Shared with the completion handler, because async_write only refers to the message and needs
    // it until the write ends.
    auto reply = std::make_shared<bhttp::response<bhttp::string_body>>();
    reply->result(static_cast<unsigned>(res.status));
    reply->version(11);
    // insert keeps repeated names as separate fields. A Content-Length set by a handler is dropped
    // in favour of the size computed below.
    for (const auto& [name, value] : res.headers)
      if (!beast::iequals(name, "Connection") && !beast::iequals(name, "Content-Length"))
        reply->insert(name, value);
    // Taken before the body moves away. A HEAD request for a 1200-byte page gets Content-Length
    // 1200 and no body.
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
    // Set once for the whole drain; drain() does not renew it, so a client that keeps sending is
    // cut off after two seconds.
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

  beast::tcp_stream stream_;
  Server::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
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
    // last is inclusive: for 0 to 499 of 1200 bytes this keeps 500 bytes and the header says bytes
    // 0-499/1200.
    res.body = res.body.substr(range.first, range.last - range.first + 1);
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.last) + "/" + size);
  }
}

}  // namespace

void Server::Impl::accept() {
  // Each socket gets its own strand, so the handlers of one connection do not run at the same time
  // even with several loop threads.
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor ends the pending accept this way; returning without a new accept() ends
    // the chain.
    if (ec == net::error::operation_aborted)
      return;
    if (!ec) {
      // Past the bound a connection is closed at once: it would only wait.
      if (connections.load() < limits.max_connections)
        std::make_shared<Session>(std::move(socket), *this)->start();
    } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      // Out of descriptors: try again shortly instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    accept();
  });
}

Response Server::Impl::answer(Request& req) {
  Response res;
  // HEAD is served by the GET route, while req.method keeps saying HEAD for the handler and the
  // later steps.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool routed = false;
  // The first route in registration order that matches wins, and the pattern has to match the
  // whole path, not a part of it.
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
  // Runs for 404 and failed handlers too. It stands outside the try above, so an exception from
  // the hook is caught in dispatch().
  if (post_routing)
    post_routing(req, res);
  // Cut last, so that offsets and size refer to the body as the hook left it.
  apply_byte_range(req, res);
  return res;
}

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() {
  // stop() does not wait, so run() must have returned before the server is destroyed.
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
  // Parses a numeric IP address; a name such as localhost is not resolved and gives false.
  const auto address = net::ip::make_address(host, ec);
  if (ec)
    return false;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  // Each step runs only if ec is still clear, so the first failure skips the rest. Address reuse
  // allows a restart while old connections linger in TIME_WAIT.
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
  // The loop needs pending work first, or io.run() would return at once.
  impl_->accept();
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread runs the loop too: with io_threads 4, three are
  // started.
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
  // The promise is shared because the task may run after this function has stopped waiting.
  net::post(impl_->io, [impl = impl_.get(), closed] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    closed->set_value();
  });
  // A stopped loop would not run the posted task, so the listener is closed right here, as it is
  // when no loop thread got to it within two seconds.
  if (impl_->io.stopped() || done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  }
}

}  // namespace qvb::http
