#include "qnconnector/ssl_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>

#include "infra/debugfmt.h"

namespace qnconnector::ssl {

using infra::debugfmt::Raw;
using infra::debugfmt::Record;

ErrorStack ErrorStack::get() {
  // Reason texts need the error strings loaded; done once, cheap afterwards.
  static const bool strings_loaded =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  (void)strings_loaded;
  std::vector<StackEntry> out;
  for (;;) {
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    const unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags);
    if (code == 0) break;
    StackEntry e;
    e.code = code;
    if (const char* s = ERR_lib_error_string(code)) e.library = s;
    if (func && *func) e.function = func;
    if (const char* s = ERR_reason_error_string(code)) e.reason = s;
    e.file = file ? file : "";
    e.line = line;
    if (data && *data && (flags & ERR_TXT_STRING)) e.data = data;
    out.push_back(std::move(e));
  }
  return ErrorStack(std::move(out));
}

std::string StackEntry::to_string() const {
  char code_hex[16];
  std::snprintf(code_hex, sizeof code_hex, "%08lX", code);
  std::string s = "error:" + std::string(code_hex);
  s += ":" + (library ? *library : "lib(" + std::to_string(ERR_GET_LIB(code)) + ")");
  s += ":" + (function ? *function : std::string("func(0)"));
  s += ":" + (reason ? *reason : "reason(" + std::to_string(ERR_GET_REASON(code)) + ")");
  s += ":" + file + ":" + std::to_string(line) + ":" + (data ? *data : "");
  return s;
}

std::string StackEntry::debug() const {
  Record r("Error");
  r.field("code", code);
  if (library) r.field("library", *library);
  if (function) r.field("function", *function);
  if (reason) r.field("reason", *reason);
  r.field("file", file).field("line", line);
  if (data) r.field("data", *data);
  return r.finish();
}

std::string ErrorStack::to_string() const {
  if (entries_.empty()) return "OpenSSL error";
  std::string s;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += ", ";
    s += entries_[i].to_string();
  }
  return s;
}

std::string ErrorStack::debug() const { return "ErrorStack(" + infra::debugfmt::debug(entries_) + ")"; }

std::string Error::to_string() const {
  switch (static_cast<ErrorCode>(code_)) {
    case ErrorCode::ZeroReturn: return "the SSL session has been shut down";
    case ErrorCode::WantRead:
      return io_error() ? "a nonblocking read call would have blocked" : "the operation should be retried";
    case ErrorCode::WantWrite:
      return io_error() ? "a nonblocking write call would have blocked" : "the operation should be retried";
    case ErrorCode::Syscall: return io_error() ? io_error()->to_string() : "unexpected EOF";
    case ErrorCode::Ssl: return ssl_error() ? ssl_error()->to_string() : "OpenSSL error";
    default: return "unknown error code " + std::to_string(code_);
  }
}

std::string Error::debug() const {
  std::string cause = "None";
  if (auto* io = io_error()) cause = "Some(Io(" + io->debug() + "))";
  if (auto* st = ssl_error()) cause = "Some(Ssl(" + st->debug() + "))";
  return Record("Error").field("code", Raw{"ErrorCode(" + std::to_string(code_) + ")"}).field("cause", Raw{cause}).finish();
}

}  // namespace qnconnector::ssl
