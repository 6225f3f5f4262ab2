#pragma once
// The one error type of the hash-cache stores, and whether a failure means the cache
// is damaged and must be deleted and rebuilt.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace syncer::error {
class Error;
}

namespace hc::error {

// A failure of the SQLite access layer: one that SQLite reported, or a condition the
// layer found itself.
struct SqliteErr {
  enum class Cond : uint8_t {
    None,  // a failure SQLite reported
    SingleThreaded,
    FromSqlConversion,    // stored value not convertible to the requested type
    IntegralOutOfRange,   // integer out of range for the requested type
    Utf8,                 // text that is not valid UTF-8
    Nul,                  // interior NUL
    InvalidParameterName,
    InvalidPath,          // path not convertible to text
    ExecuteReturnedResults,
    QueryReturnedNoRows,
    InvalidColumnIndex,
    InvalidColumnName,
    InvalidColumnType,    // column holds another type than requested
    StatementChangedRows,
    InvalidFilterParameterType,
    ToSqlConversion,      // bound value not convertible to SQL
    InvalidQuery,
    ModuleError,
    MultipleStatement,
    InvalidParameterCount,
    SqlInputError,
  };
  Cond cond = Cond::None;
  int code = 0;      // primary result code (failures SQLite reported)
  int extended = 0;  // extended result code
  std::optional<std::string> message;
  std::string detail;  // the layer's own description for conditions

  static SqliteErr failure(int extended_code, std::optional<std::string> msg) {
    SqliteErr e;
    e.code = extended_code & 0xff;
    e.extended = extended_code;
    e.message = std::move(msg);
    return e;
  }
  static SqliteErr condition(Cond c, std::string detail = {}) {
    SqliteErr e;
    e.cond = c;
    e.detail = std::move(detail);
    return e;
  }
  bool is_failure() const { return cond == Cond::None; }
  std::string to_string() const;  // without the "Sqlite Error: " prefix
};

class ErrorKind {
 public:
  enum class Tag : uint8_t { IoError, SqliteError, UnknownError, TaskJoinError };

  static ErrorKind io(std::error_code ec, std::string what = {});
  static ErrorKind sqlite(SqliteErr e);
  static ErrorKind unknown(std::string text);
  static ErrorKind task_join(std::string text);

  Tag tag() const { return tag_; }
  const SqliteErr* sqlite_err() const { return tag_ == Tag::SqliteError ? &sql_ : nullptr; }
  const std::error_code& io_code() const { return io_; }
  bool should_rebuild() const;
  // "IO error ..." / "Sqlite Error: ..." / "Unknown error ..." / the task failure's text
  std::string to_string() const;

 private:
  Tag tag_ = Tag::UnknownError;
  SqliteErr sql_;
  std::error_code io_;
  std::string text_;
};

class Error {
 public:
  Error(ErrorKind k) : kind(std::move(k)) {}  // NOLINT: an error is its kind
  ErrorKind kind;

  bool is_corruption_error() const { return kind.should_rebuild(); }
  std::string to_string() const { return kind.to_string(); }
  // Error { kind: <text> }
  std::string debug() const { return "Error { kind: " + kind.to_string() + " }"; }
  // The engine error: 100105 "HCache corrupted" when rebuild-worthy, else 100024 carrying this.
  syncer::error::Error to_syncer() const;
};

inline constexpr const char* kCheckpointFailed = "Checkpoint of WAL to HCache failed";

}  // namespace hc::error
