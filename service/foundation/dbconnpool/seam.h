// PROVISIONAL: stands in for the service kit's error value and the service
// logger until those land on this branch; every store reaches them only
// through these names, so the switch is confined to this file.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace storekit {

// An error value: empty means success; the text follows "context: cause".
class Error {
 public:
  Error() = default;
  explicit operator bool() const { return text_ != nullptr; }
  const std::string& Text() const {
    static const std::string kNone;
    return text_ ? *text_ : kNone;
  }
  static Error New(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

inline Error New(std::string text) { return Error::New(std::move(text)); }
inline Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  std::string t(context);
  t += ": ";
  t += cause.Text();
  return Error::New(std::move(t));
}

using KV = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Levelled key/value logger.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(KV kv) = 0;
  virtual void Error(KV kv) = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;

// A job's progress log: lines meant for the user.
class ProgressLog {
 public:
  virtual ~ProgressLog() = default;
  virtual void Log(const std::string& text) = 0;
};
using ProgressLogPtr = std::shared_ptr<ProgressLog>;

}  // namespace storekit
