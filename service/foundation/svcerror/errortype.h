// The development kit's own error record and its numbered kit errors, which
// the field validation produces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/error.h"
#include "kit/json.h"
#include "kit/result.h"
#include "types/types.h"

namespace errortype {

class ServiceError : public kit::ErrorValue, public types::ErrorCode {
 public:
  kit::Error Err;  // the cause; its text is the record's message
  std::string CodePrefix;
  std::int64_t ErrCode = 0;  // the record's "code"; Code() answers the code view
  bool Escape = false;
  bool Retry = false;
  std::optional<kit::json::Value::Object> Data;  // null when never set

  std::string Text() const override { return Err ? Err.Text() : std::string(); }
  std::int64_t Code() const override { return ErrCode; }
  const std::string& ErrorCodePrefix() const { return CodePrefix; }
  bool Escapable() const { return Escape; }
  bool Retryable() const { return Retry; }

  // {"message","code_prefix","code","retryable","data"}.
  std::string ToJson() const;
  static kit::Result<ServiceError> FromJson(std::string_view text);
};

// Wraps a record as an error value.
kit::Error AsError(ServiceError e);

}  // namespace errortype

namespace kiterror {

// X(name, code, text): the kit's own codes.
#define KITERROR_CODE_TABLE(X)                    \
  X(InternalError, 1000, "Internal error")        \
  X(RequiredError, 1001, "Required error")        \
  X(ContentTypeError, 1002, "ContentType error")  \
  X(DeserializationError, 1003, "Deserialization error") \
  X(TypeError, 1004, "Type error")                \
  X(BadInputArgumentsError, 1005, "Bad input arguments error")

#define KITERROR_CODE_CONSTANT(name, code, text) inline constexpr std::int64_t name = code;
KITERROR_CODE_TABLE(KITERROR_CODE_CONSTANT)
#undef KITERROR_CODE_CONSTANT

// The code's text; empty for an unknown code.
std::string Text(std::int64_t code);

// A kit error: prefix "Tuvane", escapable, not retryable, no data.
errortype::ServiceError NewBasicTuvaneError(std::int64_t code);

}  // namespace kiterror
