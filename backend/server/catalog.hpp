#pragma once

// What the request role may see of one table, read from the live catalog inside the
// request's transaction (so privileges are those of the request role).

#include <optional>
#include <string>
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
