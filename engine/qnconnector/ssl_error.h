#pragma once
// OpenSSL failures as values: the error stack drained from the thread's queue, and a
// TLS error (SSL_get_error's result with its cause). Texts keep OpenSSL's reasons
// ("certificate verify failed"). No OpenSSL header here.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "infra/io_error.h"

namespace qnconnector::ssl {

struct StackEntry {
  unsigned long code = 0;
  std::optional<std::string> library;
  std::optional<std::string> function;
  std::optional<std::string> reason;
  std::string file;
  int line = 0;
  std::optional<std::string> data;

  // error:0A000086:SSL routines:tls_post_process_server_certificate:certificate verify failed:file:line:data
  std::string to_string() const;
  std::string debug() const;
};

class ErrorStack {
 public:
  ErrorStack() = default;
  explicit ErrorStack(std::vector<StackEntry> e) : entries_(std::move(e)) {}
  // Takes every error queued on the calling thread (oldest first) and clears the queue.
  static ErrorStack get();

  const std::vector<StackEntry>& errors() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Entries joined by ", "; "OpenSSL error" when empty.
  std::string to_string() const;
  // ErrorStack([Error { code: .., library: "..", .. }])
  std::string debug() const;

 private:
  std::vector<StackEntry> entries_;
};

// SSL_get_error's result codes.
enum class ErrorCode : int { None = 0, Ssl = 1, WantRead = 2, WantWrite = 3, WantX509Lookup = 4, Syscall = 5, ZeroReturn = 6, WantConnect = 7, WantAccept = 8 };

class Error {
 public:
  using Cause = std::variant<infra::io::Error, ErrorStack>;
  explicit Error(int code, std::optional<Cause> cause = std::nullopt) : code_(code), cause_(std::move(cause)) {}

  int code() const { return code_; }
  const infra::io::Error* io_error() const { return cause_ ? std::get_if<infra::io::Error>(&*cause_) : nullptr; }
  const ErrorStack* ssl_error() const { return cause_ ? std::get_if<ErrorStack>(&*cause_) : nullptr; }
  bool has_cause() const { return cause_.has_value(); }

  std::string to_string() const;
  // Error { code: ErrorCode(1), cause: Some(Ssl(ErrorStack([..]))) }
  std::string debug() const;

 private:
  int code_;
  std::optional<Cause> cause_;
};

}  // namespace qnconnector::ssl
