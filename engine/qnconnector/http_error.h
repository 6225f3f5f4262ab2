#pragma once
// The HTTP layer's error: a kind and an optional cause of any error type. A connector
// failure shows as the Connect kind with the connection-layer error as its cause. The
// debug (diagnostic) text names the kind and carries the cause's debug text, which the
// retry and interface-replacement rules search ("IncompleteMessage", "connection was
// not ready", HTTP/2 code names, I/O kind names).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace qnconnector::client {

class Error {
 public:
  enum class Kind { Connect, Io, IncompleteMessage, NotReady, ResponseParse, Http2, BodyWrite, InvalidRequest };

  explicit Error(Kind k) : kind_(k) {}
  // An HTTP/2 error with its RFC 9113 code (reset or GOAWAY).
  static Error http2(uint32_t code) {
    Error e(Kind::Http2);
    e.h2_code_ = code;
    return e;
  }
  // Attaches a cause: any value with to_string() and debug().
  template <class T>
  Error&& with_cause(T cause) && {
    cause_display_ = cause.to_string();
    cause_debug_ = cause.debug();
    cause_type_ = &typeid(T);
    cause_ = std::make_shared<const T>(std::move(cause));
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  uint32_t h2_code() const { return h2_code_; }
  bool is_connect() const { return kind_ == Kind::Connect; }
  bool is_incomplete_message() const { return kind_ == Kind::IncompleteMessage; }
  bool has_cause() const { return cause_ != nullptr; }
  // The cause when it is a T (e.g. qnconnector::error::Error), else null.
  template <class T>
  const T* cause() const {
    return cause_type_ && *cause_type_ == typeid(T) ? static_cast<const T*>(cause_.get()) : nullptr;
  }
  const std::string& cause_text() const { return cause_display_; }

  // "error trying to connect: <cause>" and the like.
  std::string to_string() const;
  // http::Error(Connect, <cause debug>) / http::Error(Http2(PROTOCOL_ERROR)).
  std::string debug() const;

 private:
  Kind kind_;
  uint32_t h2_code_ = 0;
  std::shared_ptr<const void> cause_;
  const std::type_info* cause_type_ = nullptr;
  std::string cause_display_;
  std::string cause_debug_;
};

// "NO_ERROR", "PROTOCOL_ERROR", ...; unknown codes as their number.
std::string h2_code_name(uint32_t code);

}  // namespace qnconnector::client
