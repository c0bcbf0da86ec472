/*
 * Runs SQL over libpq and shares a bounded set of connections between threads. A caller leases a
 * connection from the pool, opens a transaction on it and executes statements; destroying the
 * transaction rolls back uncommitted work, and destroying the lease returns the connection. The
 * transaction must therefore end before its lease does. Broken links are repaired when an idle
 * connection is leased or when BEGIN fails.
 */
#include "pg.hpp"

namespace qvb {
namespace {

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

}  // namespace

Connection::Connection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn_);
    // A throwing constructor gets no destructor call, so the handle is freed here, after its
    // message has been copied.
    PQfinish(conn_);
    throw PgError("08001", "database connection failed: " + msg, "", "");
  }
}

Connection::~Connection() {
  PQfinish(conn_);
}

bool Connection::healthy() const {
  return PQstatus(conn_) == CONNECTION_OK;
}

void Connection::reset() {
  PQreset(conn_);
  if (!channel_.empty()) {
    notified_ = true;
    if (healthy()) {
      try {
        // LISTEN belongs to the server session, which the reconnect replaced.
        exec("LISTEN " + quote_ident(channel_));
      } catch (const PgError&) {
        // The next statement reports the broken link itself.
      }
    }
  }
}

void Connection::listen(const std::string& channel) {
  exec("LISTEN " + quote_ident(channel));
  channel_ = channel;
  notified_ = true;  // what changed before it listened was never announced to it
}

bool Connection::take_notified() {
  bool any = notified_;
  notified_ = false;
  // PQnotifies hands out only notices already read from the socket. The loop drains them all, even
  // once one has matched, so none is left for the next call.
  while (PGnotify* n = PQnotifies(conn_)) {
    any = any || channel_ == n->relname;
    PQfreemem(n);
  }
  return any;
}

Result Connection::exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params)
    values.push_back(p ? p->c_str() : nullptr);
  PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  // Owns the result from here on, so the throws below free it after its fields are copied.
  Result result(r);
  const auto status = PQresultStatus(r);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
    return result;
  // A lost link is tested first because there may be no result, or no SQLSTATE, to read.
  if (!r || PQstatus(conn_) != CONNECTION_OK)
    throw PgError("08006", std::string("database connection lost: ") + PQerrorMessage(conn_), "",
                  "");
  throw PgError(field(r, PG_DIAG_SQLSTATE), field(r, PG_DIAG_MESSAGE_PRIMARY),
                field(r, PG_DIAG_MESSAGE_DETAIL), field(r, PG_DIAG_MESSAGE_HINT));
}

Pool::Pool(std::string conninfo, std::size_t size, std::string listen_channel)
    : conninfo_(std::move(conninfo)), listen_channel_(std::move(listen_channel)), size_(size) {}

Pool::Lease Pool::acquire() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    if (!conn->healthy())
      conn->reset();
    return Lease(*this, std::move(conn));
  }
  // open_ counts leased, idle and still connecting ones. The slot is claimed before unlocking, so
  // slow connects run in parallel without exceeding size_; a failed one gives its slot back and
  // wakes a waiter.
  ++open_;
  lock.unlock();
  try {
    auto conn = std::make_unique<Connection>(conninfo_);
    if (!listen_channel_.empty())
      conn->listen(listen_channel_);
    return Lease(*this, std::move(conn));
  } catch (...) {
    std::lock_guard relock(mutex_);
    --open_;
    available_.notify_one();
    throw;
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(conn));
  available_.notify_one();
}

// A moved-from lease holds null and returns nothing.
Pool::Lease::~Lease() {
  if (conn_)
    pool_->release(std::move(conn_));
}

Transaction::Transaction(Connection& conn) : conn_(conn) {
  try {
    conn_.exec("BEGIN");
  } catch (const PgError&) {
    if (conn_.healthy())
      throw;
    // The link broke while the connection sat idle (the database restarted); nothing
    // has run yet, so the transaction starts again on a fresh link.
    conn_.reset();
    conn_.exec("BEGIN");
  }
}

Transaction::~Transaction() {
  if (!done_) {
    try {
      conn_.exec("ROLLBACK");
    } catch (...) {
      // A lost connection has no transaction left to roll back.
    }
  }
}

void Transaction::commit() {
  // Set before COMMIT runs, so a COMMIT that throws is not followed by a ROLLBACK.
  done_ = true;
  conn_.exec("COMMIT");
}

std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"')
      out += "\"\"";
    else
      out += c;
  }
  out += '"';
  return out;
}

}  // namespace qvb
