#pragma once

// libpq in small pieces: a connection pool bounded by the server's worker count, a
// result holder and the database error with its SQLSTATE. Every statement goes
// through exec() with text parameters; no value is ever spliced into SQL text.

#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvb {

// A statement's failure: SQLSTATE code, primary message, detail and hint as the
// server sent them (empty when absent).
struct PgError : std::runtime_error {
  PgError(std::string code_, std::string message_, std::string details_, std::string hint_)
      : std::runtime_error(message_),
        code(std::move(code_)),
        message(std::move(message_)),
        details(std::move(details_)),
        hint(std::move(hint_)) {}
  std::string code, message, details, hint;
};

using Param = std::optional<std::string>;  // nullopt is SQL NULL

class Result {
 public:
  explicit Result(PGresult* r) : res_(r, &PQclear) {}
  int rows() const { return PQntuples(res_.get()); }
  int cols() const { return PQnfields(res_.get()); }
  bool is_null(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
  std::string get(int row, int col) const { return PQgetvalue(res_.get(), row, col); }
  // The value without a copy, valid while this result lives.
  std::string_view text(int row, int col) const {
    return {PQgetvalue(res_.get(), row, col), length(row, col)};
  }
  std::size_t length(int row, int col) const {
    return static_cast<std::size_t>(PQgetlength(res_.get(), row, col));
  }
  std::string column_name(int col) const { return PQfname(res_.get(), col); }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> res_;
};

class Connection {
 public:
  explicit Connection(const std::string& conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result exec(const std::string& sql, const std::vector<Param>& params = {});
  bool healthy() const;
  // Reconnects; a connection that listens takes up its channel again and counts as
  // notified, since a notice may have been sent while it was away.
  void reset();

  // Subscribes this session to `channel` (a fixed name, never outside input).
  void listen(const std::string& channel);
  // Whether a notice arrived on the listened channel since the last call. Notices are
  // only delivered between transactions, so the ones sent before this session's
  // BEGIN have been read with BEGIN's answer; no extra round trip is made.
  bool take_notified();

 private:
  PGconn* conn_;
  std::string channel_;
  bool notified_ = false;
};

class Pool {
 public:
  // Every connection of a pool with a `listen_channel` listens on it.
  Pool(std::string conninfo, std::size_t size, std::string listen_channel = "");

  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> conn) : pool_(&pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Lease acquire();

 private:
  void release(std::unique_ptr<Connection> conn);

  std::string conninfo_;
  std::string listen_channel_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  std::size_t size_;
};

// A transaction on one leased connection, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Result exec(const std::string& sql, const std::vector<Param>& params = {}) {
    return conn_.exec(sql, params);
  }
  void commit();
  Connection& connection() { return conn_; }

 private:
  Connection& conn_;
  bool done_ = false;
};

// "name" with embedded quotes doubled. Only for names already checked against the
// live catalog.
std::string quote_ident(const std::string& name);

}  // namespace qvb
