#include "kit/error.h"

#include <cstring>

namespace kit {
namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError : public ErrorValue {
 public:
  WrapError(std::string context, Error cause) : context_(std::move(context)), cause_(std::move(cause)) {}
  std::string Text() const override { return context_ + ": " + cause_.Text(); }
  Error Unwrap() const override { return cause_; }

 private:
  std::string context_;
  Error cause_;
};

}  // namespace

Error ErrorValue::Unwrap() const { return Error(); }

std::string Error::Text() const { return v_ ? v_->Text() : std::string(); }

Error Error::Unwrap() const { return v_ ? v_->Unwrap() : Error(); }

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Wrap(Error cause, std::string context) {
  if (!cause) return Error();
  return Make<WrapError>(std::move(context), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

Error Root(const Error& err) {
  Error e = err;
  while (e) {
    Error next = e.Unwrap();
    if (!next) break;
    e = next;
  }
  return e;
}

std::string Errno::Text() const {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(code_, buf, sizeof buf);
  std::string s = msg ? msg : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error FromErrno(int code) { return Make<Errno>(code); }

int ErrnoOf(const Error& err) {
  auto* e = As<Errno>(err);
  return e ? e->Code() : 0;
}

std::string PathError::Text() const { return op_ + " " + path_ + ": " + cause_.Text(); }

Error NewPathError(std::string op, std::string path, int errnum) {
  return Make<PathError>(std::move(op), std::move(path), FromErrno(errnum));
}

}  // namespace kit
