#include "hc/sqlitehc/properties.h"

namespace hc::sqlitehc::properties {

Result<std::unique_ptr<PropDB>> PropDB::open(const std::string& path, bool create) {
  auto c = open_sqlite(path, open_flags(create), create);
  if (!c) return infra::unexpected(std::move(c).error());
  std::unique_ptr<PropDB> db(new PropDB(std::move(*c)));
  {
    std::lock_guard l(db->mu_);
    if (auto r = exec(*db->conn_, "create table if not exists kv (key text primary key, intval integer)"); !r)
      return infra::unexpected(std::move(r).error());
  }
  for (auto [key, def] : {std::pair<const char*, uint64_t>{"version", 2}, {"gen", 10}}) {
    auto v = db->int_value(key);
    if (!v) return infra::unexpected(std::move(v).error());
    if (!v->has_value() || **v == 0) {
      if (auto r = db->set_int_value(key, def); !r) return infra::unexpected(std::move(r).error());
    }
  }
  return db;
}

Status PropDB::set_int_value(const std::string& key, uint64_t value) {
  std::lock_guard l(mu_);
  auto s = prepare_cached(*conn_,
                          "insert into kv (key, intval) values (?,?) on conflict(key) do update set intval=excluded.intval");
  if (!s) return infra::unexpected(std::move(s).error());
  if (auto r = bind_check(*conn_, (*s)->BindText(1, key)); !r) return r;
  if (auto r = bind_u64(*conn_, **s, 2, value); !r) return r;
  return run(*conn_, **s);
}

Result<std::optional<uint64_t>> PropDB::int_value(const std::string& key) {
  std::lock_guard l(mu_);
  auto s = prepare_cached(*conn_, "select key, intval from kv where key=?");
  if (!s) return infra::unexpected(std::move(s).error());
  if (auto r = bind_check(*conn_, (*s)->BindText(1, key)); !r) return infra::unexpected(std::move(r).error());
  auto row = step_row(*conn_, **s);
  if (!row) return infra::unexpected(std::move(row).error());
  if (!*row) return std::optional<uint64_t>{};
  auto v = col_u64(**s, 1);
  if (!v) return infra::unexpected(std::move(v).error());
  return std::optional<uint64_t>(*v);
}

Result<uint64_t> PropDB::generation() {
  auto v = int_value("gen");
  if (!v) return infra::unexpected(std::move(v).error());
  return v->value_or(0);
}

Result<bool> PropDB::upgrade_required() {
  auto v = int_value("version");
  if (!v) return infra::unexpected(std::move(v).error());
  return v->value_or(0) == 1;
}

}  // namespace hc::sqlitehc::properties
