// Errors as values: a cause wrapped with context, and typed views found
// along the wrapping chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kit {

class Error;

// Base of every error kind. Kinds that answer a question (a code, "is this a
// network failure") also derive from the view interface that asks it; callers
// find them with As<View>().
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  // The wrapped cause; none for an error that wraps nothing.
  virtual Error Unwrap() const;
};

// A shared, immutable error; default-constructed means "no error".
class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: lets functions `return nullptr;` for success
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  // The full text; empty when there is no error.
  std::string Text() const;
  Error Unwrap() const;
  const ErrorValue* Get() const { return v_.get(); }

  // Identity, as with sentinel errors.
  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

// A plain error with a fixed text.
Error New(std::string text);

// "context: cause"; the cause stays reachable through Unwrap. Wrapping no
// error gives no error, so `return Wrap(f(), "ctx");` passes success through.
Error Wrap(Error cause, std::string context);

// Makes an error of kind E.
template <class E, class... A>
Error Make(A&&... args) {
  return Error(std::make_shared<const E>(std::forward<A>(args)...));
}

// The first error in the chain (the error itself, then its causes) that
// offers view V, or null.
template <class V>
const V* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* v = dynamic_cast<const V*>(e.Get())) return v;
  }
  return nullptr;
}

// True when `target` (by identity) is anywhere in the chain of `err`.
bool Is(const Error& err, const Error& target);

// The innermost error, which wraps nothing; the error itself when it wraps
// nothing; none for none.
Error Root(const Error& err);

// An operating-system error number. Its text is the system's message with a
// lower-case first letter ("no such file or directory").
class Errno : public ErrorValue {
 public:
  explicit Errno(int code) : code_(code) {}
  std::string Text() const override;
  int Code() const { return code_; }

 private:
  int code_;
};
Error FromErrno(int code);
// The errno of the first Errno in the chain, or 0.
int ErrnoOf(const Error& err);

// A failed operation on a path: "op path: cause".
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Text() const override;
  Error Unwrap() const override { return cause_; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string op_, path_;
  Error cause_;
};
Error NewPathError(std::string op, std::string path, int errnum);

}  // namespace kit
