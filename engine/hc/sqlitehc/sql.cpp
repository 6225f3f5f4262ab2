#include "hc/sqlitehc/sql.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "infra/logger.h"

namespace hc::sqlitehc {

using error::SqliteErr;

namespace {
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}
}  // namespace

error::Error last_error(const Conn& c, int rc) {
  int ext = c.db.is_open() ? c.db.ExtendedErrCode() : rc;
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  std::optional<std::string> msg;
  if (c.db.is_open()) msg = c.db.ErrMsg();
  return error::ErrorKind::sqlite(SqliteErr::failure(ext, std::move(msg)));
}

Result<std::unique_ptr<Conn>> open_sqlite(const std::string& path, int flags, bool is_new) {
  auto c = std::make_unique<Conn>();
  std::optional<error::Error> err;
  if (path.find('\0') != std::string::npos) {
    err = cond_error(SqliteErr::Cond::Nul, "path");
  } else {
    std::string msg;
    int rc = c->db.OpenV2(path, flags, &msg);
    if (rc != sqlite::kOk) {
      // The handle is closed again by the wrapper; the message holds SQLite's text.
      err = error::ErrorKind::sqlite(SqliteErr::failure(rc, msg + ": " + path));
    } else if (int r2 = c->db.SetExtendedResultCodes(true); r2 != sqlite::kOk) {
      err = last_error(*c, r2);
    } else if (int r3 = c->db.SetBusyTimeout(5000); r3 != sqlite::kOk) {
      err = last_error(*c, r3);
    }
  }
  if (err) {
    int os = errno;
    VLOG_ERROR("hc::sqlitehc")
        .field("op", "open_sqlite")
        .field("path", path)
        .field("is_new", is_new)
        .field("last_os_err", infra::logger::Display{std::string(std::strerror(os)) + " (os error " + std::to_string(os) + ")"})
        .field("err", infra::logger::Display{err->debug()});
    return infra::unexpected(std::move(*err));
  }
  return c;
}

Status exec(Conn& c, const char* sql) {
  int rc = c.db.Exec(sql);
  if (rc != sqlite::kOk) return infra::unexpected(last_error(c, rc));
  return infra::Unit{};
}

Result<CachedStmt> prepare_cached(Conn& c, std::string sql) {
  sqlite::Stmt s;
  int rc = c.cache.Take(c.db, sql, &s);
  if (rc != sqlite::kOk) return infra::unexpected(last_error(c, rc));
  return CachedStmt(c, std::move(sql), std::move(s));
}

Result<sqlite::Stmt> prepare(Conn& c, std::string_view sql) {
  sqlite::Stmt s;
  int rc = c.db.Prepare(sql, false, &s);
  if (rc != sqlite::kOk) return infra::unexpected(last_error(c, rc));
  return s;
}

Status bind_check(Conn& c, int rc) {
  if (rc == sqlite::kOk) return infra::Unit{};
  if (rc == sqlite::kRange) return infra::unexpected(cond_error(SqliteErr::Cond::InvalidParameterCount));
  return infra::unexpected(last_error(c, rc));
}

Status bind_u64(Conn& c, sqlite::Stmt& s, int idx, uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return infra::unexpected(cond_error(SqliteErr::Cond::ToSqlConversion, "u64 value too large"));
  return bind_check(c, s.BindInt64(idx, static_cast<int64_t>(v)));
}

Result<bool> step_row(Conn& c, sqlite::Stmt& s) {
  int rc = s.Step();
  if (rc == sqlite::kRow) return true;
  if (rc == sqlite::kDone) return false;
  return infra::unexpected(last_error(c, rc));
}

Status run(Conn& c, sqlite::Stmt& s) {
  for (;;) {
    auto r = step_row(c, s);
    if (!r) return infra::unexpected(std::move(r).error());
    if (!*r) return infra::Unit{};
  }
}

namespace {
Status check_col(const sqlite::Stmt& s, int col, int want) {
  if (col < 0 || col >= s.ColumnCount())
    return infra::unexpected(cond_error(SqliteErr::Cond::InvalidColumnIndex, std::to_string(col)));
  int t = s.ColumnType(col);
  if (t != want) return infra::unexpected(cond_error(SqliteErr::Cond::InvalidColumnType, "column " + std::to_string(col)));
  return infra::Unit{};
}
}  // namespace

Result<int64_t> col_i64(const sqlite::Stmt& s, int col) {
  if (auto r = check_col(s, col, sqlite::kInteger); !r) return infra::unexpected(std::move(r).error());
  return s.ColumnInt64(col);
}

Result<uint64_t> col_u64(const sqlite::Stmt& s, int col) {
  auto v = col_i64(s, col);
  if (!v) return infra::unexpected(std::move(v).error());
  if (*v < 0) return infra::unexpected(cond_error(SqliteErr::Cond::IntegralOutOfRange, std::to_string(*v)));
  return static_cast<uint64_t>(*v);
}

Result<std::string> col_blob(const sqlite::Stmt& s, int col) {
  if (auto r = check_col(s, col, sqlite::kBlob); !r) return infra::unexpected(std::move(r).error());
  return s.ColumnBytes(col);
}

Result<std::string> col_text(const sqlite::Stmt& s, int col) {
  if (auto r = check_col(s, col, sqlite::kText); !r) return infra::unexpected(std::move(r).error());
  std::string v = s.ColumnBytes(col);
  if (!valid_utf8(v)) return infra::unexpected(cond_error(SqliteErr::Cond::Utf8));
  return v;
}

Status wal_checkpoint(Conn& c, std::string_view target) {
  auto s = prepare(c, "PRAGMA wal_checkpoint = TRUNCATE");
  if (!s) return infra::unexpected(std::move(s).error());
  auto row = step_row(c, *s);
  if (!row) return infra::unexpected(std::move(row).error());
  if (!*row) return infra::unexpected(cond_error(SqliteErr::Cond::QueryReturnedNoRows));
  auto busy = col_u64(*s, 0);
  if (!busy) return infra::unexpected(std::move(busy).error());
  if (*busy > 255) return infra::unexpected(cond_error(SqliteErr::Cond::IntegralOutOfRange, std::to_string(*busy)));
  if (*busy != 0) {
    VLOG_ERROR(target).field("msg", error::kCheckpointFailed);
    return infra::unexpected(error::Error(error::ErrorKind::unknown(error::kCheckpointFailed)));
  }
  return infra::Unit{};
}

Status add_column_once(Conn& c, const char* sql, std::string_view column) {
  auto r = exec(c, sql);
  if (r) return r;
  const auto* e = r.error().kind.sqlite_err();
  if (e != nullptr && e->is_failure() && e->message &&
      e->message->find("duplicate column name: " + std::string(column)) != std::string::npos)
    return infra::Unit{};
  return r;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
uint64_t ms_since(int64_t start_ns) { return static_cast<uint64_t>((now_ns() - start_ns) / 1000000); }

}  // namespace hc::sqlitehc
