#pragma once

// What the request role may see of one table, read from the live catalog inside the
// request's transaction (so privileges are those of the request role).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pg.hpp"

namespace qvb {

struct ColumnInfo {
  std::string name;
  std::string type;
  bool can_select = false;
};

struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
  std::vector<std::string> primary_key;
  std::vector<std::vector<std::string>> unique_keys;  // primary key included

  const ColumnInfo* find(const std::string& column) const;
  bool has(const std::string& column) const { return find(column) != nullptr; }
};

// The table of schema public named `name`, or nullopt when there is none that the
// request role holds any privilege on.
std::optional<TableInfo> load_table(Transaction& tx, const std::string& name);

// The channel on which the database announces schema changes (see the schema's event
// trigger); every pooled session listens on it.
inline constexpr const char* kSchemaChannel = "qv_schema_changed";

// The tables as each request role sees them, kept between requests so that a request
// costs Postgres only its own statement. Entries are dropped when a session hears of
// a schema change (or had to reconnect), and one at a time when a request finds its
// entry stale. A table that does not exist is not kept: its name came from outside.
class TableCache {
 public:
  // The table `name` as `role` (the request's role, already taken in `tx`) sees it,
  // or nullptr. `loaded` tells whether it was read from the live catalog just now.
  std::shared_ptr<const TableInfo> get(Transaction& tx, const std::string& role,
                                       const std::string& name, bool& loaded);
  void forget(const std::string& role, const std::string& name);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const TableInfo>> tables_;
  std::uint64_t generation_ = 0;  // grows on every drop, so a load that raced one is not kept
};

struct FunctionArg {
  std::string name;
  std::string type;
};

struct FunctionInfo {
  std::string name;
  std::vector<FunctionArg> args;  // input arguments in order
  int defaults = 0;               // trailing arguments that have defaults
  bool returns_set = false;
  bool returns_void = false;
  bool returns_row = false;  // composite or record: rows become objects
  bool writes = true;        // not marked STABLE or IMMUTABLE: it may change data
};

// The executable functions of schema public named `name` (overloads in catalog order).
std::vector<FunctionInfo> load_functions(Transaction& tx, const std::string& name);

}  // namespace qvb
