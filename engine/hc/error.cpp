#include "hc/error.h"

#include <sqlite3.h>

#include "dbconnpool/sqlite.h"
#include "syncer/error.h"

namespace hc::error {

namespace {
const char* cond_text(SqliteErr::Cond c) {
  using C = SqliteErr::Cond;
  switch (c) {
    case C::None: return "";
    case C::SingleThreaded: return "SQLite was compiled or configured for single-threaded use only";
    case C::FromSqlConversion: return "Conversion error from stored type";
    case C::IntegralOutOfRange: return "Integer value out of range";
    case C::Utf8: return "Invalid UTF-8";
    case C::Nul: return "String contains an interior NUL";
    case C::InvalidParameterName: return "Invalid parameter name";
    case C::InvalidPath: return "Invalid path";
    case C::ExecuteReturnedResults: return "Execute returned results - did you mean to call query?";
    case C::QueryReturnedNoRows: return "Query returned no rows";
    case C::InvalidColumnIndex: return "Invalid column index";
    case C::InvalidColumnName: return "Invalid column name";
    case C::InvalidColumnType: return "Invalid column type";
    case C::StatementChangedRows: return "Query changed an unexpected number of rows";
    case C::InvalidFilterParameterType: return "Invalid filter parameter type";
    case C::ToSqlConversion: return "Conversion error to SQL";
    case C::InvalidQuery: return "Query is not read-only";
    case C::ModuleError: return "Virtual table module error";
    case C::MultipleStatement: return "Multiple statements provided";
    case C::InvalidParameterCount: return "Wrong number of parameters";
    case C::SqlInputError: return "SQL input error";
  }
  return "";
}
}  // namespace

std::string SqliteErr::to_string() const {
  if (is_failure()) {
    return "Error code " + std::to_string(extended) + ": " + sqlite::ErrStr(extended) +
           ", Reason: " + (message ? *message : std::string("no sys msg"));
  }
  std::string s = cond_text(cond);
  if (!detail.empty()) s += ": " + detail;
  return s;
}

ErrorKind ErrorKind::io(std::error_code ec, std::string what) {
  ErrorKind k;
  k.tag_ = Tag::IoError;
  k.io_ = ec;
  k.text_ = what.empty() ? ec.message() : what + ": " + ec.message();
  return k;
}
ErrorKind ErrorKind::sqlite(SqliteErr e) {
  ErrorKind k;
  k.tag_ = Tag::SqliteError;
  k.sql_ = std::move(e);
  return k;
}
ErrorKind ErrorKind::unknown(std::string text) {
  ErrorKind k;
  k.tag_ = Tag::UnknownError;
  k.text_ = std::move(text);
  return k;
}
ErrorKind ErrorKind::task_join(std::string text) {
  ErrorKind k;
  k.tag_ = Tag::TaskJoinError;
  k.text_ = std::move(text);
  return k;
}

bool ErrorKind::should_rebuild() const {
  if (tag_ != Tag::SqliteError) return false;
  using C = SqliteErr::Cond;
  switch (sql_.cond) {
    case C::None:
      switch (sql_.code) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return true;
        case SQLITE_IOERR:
          return sql_.extended == SQLITE_IOERR_SHORT_READ || sql_.extended == SQLITE_IOERR_DATA ||
                 sql_.extended == SQLITE_IOERR_CORRUPTFS;
        case SQLITE_CANTOPEN: return sql_.extended == SQLITE_CANTOPEN || sql_.extended == SQLITE_CANTOPEN_DIRTYWAL;
        default: return false;
      }
    case C::FromSqlConversion:
    case C::IntegralOutOfRange:
    case C::Utf8:
    case C::InvalidPath:
    case C::InvalidColumnIndex:
    case C::InvalidColumnName:
    case C::InvalidColumnType: return true;
    default: return false;
  }
}

std::string ErrorKind::to_string() const {
  switch (tag_) {
    case Tag::IoError: return "IO error " + text_;
    case Tag::SqliteError: return "Sqlite Error: " + sql_.to_string();
    case Tag::UnknownError: return "Unknown error " + text_;
    case Tag::TaskJoinError: return text_;
  }
  return text_;
}

syncer::error::Error Error::to_syncer() const {
  using syncer::error::ErrorKind;
  using Tag = syncer::error::ErrorKind::Tag;
  if (is_corruption_error()) return syncer::error::Error(Tag::HCacheCorrupted);
  std::string text = to_string();
  return syncer::error::Error(ErrorKind(Tag::HashCache).inner(syncer::error::Wrapped::of(*this, text, debug())));
}

}  // namespace hc::error
