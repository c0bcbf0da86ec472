/*
 * Describes the tables and functions of schema public by querying the PostgreSQL catalog in the
 * caller's transaction, and keeps the table descriptions by role and name. A lookup first empties
 * the cache if the connection was notified, then searches it, and on a miss runs the catalog
 * queries with the mutex released. A drop counter read before the load and compared after it
 * decides whether the result may be kept. Function descriptions are queried on every call.
 */
#include "catalog.hpp"

#include <nlohmann/json.hpp>

namespace qvb {

const ColumnInfo* TableInfo::find(const std::string& column) const {
  for (const auto& c : columns)
    if (c.name == column)
      return &c;
  return nullptr;
}

std::optional<TableInfo> load_table(Transaction& tx, const std::string& name) {
  // The positive attnum test leaves out system columns, and dropped columns keep a row in
  // pg_attribute, so they are filtered too. A table the role has no privilege on gives no rows,
  // just like a name that does not exist, so both end as nullopt.
  auto cols = tx.exec(
      "SELECT a.attname, format_type(a.atttypid, a.atttypmod), has_column_privilege(c.oid, "
      "a.attnum, 'SELECT') "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_attribute a ON a.attrelid = c.oid "
      "WHERE n.nspname = 'public' AND c.relname = $1 AND c.relkind IN ('r', 'p', 'v') "
      "AND a.attnum > 0 AND NOT a.attisdropped "
      "AND (has_table_privilege(c.oid, 'SELECT, INSERT, UPDATE, DELETE') "
      "     OR has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE')) "
      "ORDER BY a.attnum",
      {name});
  if (cols.rows() == 0)
    return std::nullopt;
  TableInfo t;
  t.name = name;
  for (int i = 0; i < cols.rows(); ++i)
    t.columns.push_back({cols.get(i, 0), cols.get(i, 1), cols.get(i, 2) == "t"});
  // Partial indexes are skipped because they hold uniqueness for only some rows, and expression
  // indexes because an expression has no column name. The key columns are aggregated in index
  // order, not table order.
  auto keys = tx.exec(
      "SELECT i.indisprimary, (SELECT json_agg(a.attname ORDER BY k.ord) "
      "  FROM unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
      "  JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum) "
      "FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = "
      "c.relnamespace "
      "WHERE n.nspname = 'public' AND c.relname = $1 AND i.indisunique AND i.indpred IS NULL "
      "AND i.indexprs IS NULL ORDER BY i.indisprimary DESC, i.indexrelid",
      {name});
  for (int i = 0; i < keys.rows(); ++i) {
    auto list = nlohmann::json::parse(keys.get(i, 1));
    std::vector<std::string> key = list.get<std::vector<std::string>>();
    if (keys.get(i, 0) == "t")
      t.primary_key = key;
    t.unique_keys.push_back(std::move(key));
  }
  return t;
}

std::shared_ptr<const TableInfo> TableCache::get(Transaction& tx, const std::string& role,
                                                 const std::string& name, bool& loaded) {
  // clear() takes the same non-recursive mutex, so it has to run before the lock below.
  if (tx.connection().take_notified())
    clear();
  auto key = std::make_pair(role, name);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = tables_.find(key); it != tables_.end()) {
      loaded = false;
      return it->second;
    }
    generation = generation_;
  }
  loaded = true;
  auto table = load_table(tx, name);
  if (!table)
    return nullptr;
  auto shared = std::make_shared<const TableInfo>(std::move(*table));
  std::lock_guard lock(mutex_);
  // If the counter was 4 before the load and a clear() made it 5, the result still goes to this
  // caller but is not stored.
  if (generation == generation_)
    tables_[std::move(key)] = shared;
  return shared;
}

void TableCache::forget(const std::string& role, const std::string& name) {
  std::lock_guard lock(mutex_);
  tables_.erase({role, name});
  ++generation_;
}

void TableCache::clear() {
  std::lock_guard lock(mutex_);
  tables_.clear();
  ++generation_;
}

std::vector<FunctionInfo> load_functions(Transaction& tx, const std::string& name) {
  // proallargtypes and proargmodes are null when a function has only plain input arguments, hence
  // the fallbacks to proargtypes and mode 'i'. Output and table columns are left out, as a caller
  // does not pass them.
  auto r = tx.exec(
      "SELECT p.proretset, p.prorettype = 'void'::regtype, "
      "  (t.typtype = 'c' OR p.prorettype = 'record'::regtype), p.pronargdefaults, "
      "  coalesce((SELECT json_agg(json_build_object('name', a.name, 'type', format_type(a.typ, "
      "NULL)) "
      "            ORDER BY a.ord) "
      "     FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]), p.proargmodes::text[], "
      "p.proargnames) "
      "          WITH ORDINALITY AS a(typ, mode, name, ord) "
      "     WHERE a.typ IS NOT NULL AND coalesce(a.mode, 'i') IN ('i', 'b', 'v')), '[]'), "
      "  p.provolatile NOT IN ('s', 'i') "
      "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_type t ON t.oid = "
      "p.prorettype "
      "WHERE n.nspname = 'public' AND p.proname = $1 AND p.prokind = 'f' "
      "AND has_function_privilege(p.oid, 'EXECUTE') ORDER BY p.oid",
      {name});
  std::vector<FunctionInfo> out;
  for (int i = 0; i < r.rows(); ++i) {
    FunctionInfo f;
    f.name = name;
    f.returns_set = r.get(i, 0) == "t";
    f.returns_void = r.get(i, 1) == "t";
    f.returns_row = r.get(i, 2) == "t";
    f.defaults = std::stoi(r.get(i, 3));
    f.writes = r.get(i, 5) == "t";
    for (const auto& a : nlohmann::json::parse(r.get(i, 4)))
      f.args.push_back({a["name"].is_string() ? a["name"].get<std::string>() : "", a["type"]});
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qvb
