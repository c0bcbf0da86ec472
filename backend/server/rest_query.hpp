#pragma once

// The request language of the REST interface, turned into checked SQL fragments:
// select lists, filters (eq, neq, gt, gte, lt, lte, like, ilike, in, is and their
// not. forms), order, limit and offset. Column names are checked against the table;
// every value travels as a parameter.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog.hpp"
#include "http/http_server.hpp"
#include "pg.hpp"

namespace qvb {

// A request the server refuses before touching the database.
struct RestError : std::runtime_error {
  RestError(int status_, std::string code_, std::string message_, std::string details_ = "",
            std::string hint_ = "")
      : std::runtime_error(message_),
        status(status_),
        code(std::move(code_)),
        message(std::move(message_)),
        details(std::move(details_)),
        hint(std::move(hint_)) {}
  int status;
  std::string code, message, details, hint;
};

// Collects parameters and hands out their placeholders.
class Params {
 public:
  std::string add(Param value) {
    values_.push_back(std::move(value));
    // Appended, not "$" + temporary: GCC 12 at -O3 reports a false -Wrestrict for that.
    std::string placeholder(1, '$');
    placeholder += std::to_string(values_.size());
    return placeholder;
  }
  const std::vector<Param>& values() const { return values_; }

 private:
  std::vector<Param> values_;
};

constexpr long kRowCap = 1000;

// "Could not find the 'x' column of 'table' in the schema cache".
RestError unknown_column(const TableInfo& table, const std::string& column, bool write);

// Output list for `select` (all selectable columns for "*" or an empty list), each
// entry qualified with `alias` and named as the client asked. Also the RETURNING list
// of writes that answer their rows.
std::string select_list(const TableInfo& table, const std::string& select,
                        const std::string& alias);

// AND of every filter parameter of the request ("" when none), qualified with `alias`.
std::string where_clause(const TableInfo& table, const http::Request& req, Params& params,
                         const std::string& alias);

// ORDER BY ... from `order` ("" when absent).
std::string order_clause(const TableInfo& table, const std::string& order,
                         const std::string& alias);

struct Window {
  long offset = 0;
  long limit = kRowCap;
};

// The limit and offset parameters (how the client library sends its ranges), capped
// at kRowCap rows. Range request headers never reach the handlers: the HTTP layer
// answers them itself as byte ranges.
Window read_window(const http::Request& req);

// The quoted, comma-separated `columns` parameter as names.
std::vector<std::string> parse_column_list(const std::string& text);

}  // namespace qvb
