// The XML error document an object store sends with a failed upload or download through a
// pre-signed URL.
#pragma once

#include <string>
#include <string_view>

#include "qnspec/decode_error.h"

namespace qnspec::s3 {

struct S3ErrorImpl {
  std::string code;
  std::string message;
  std::string query_parameter_name;
  std::string query_parameter_value;
  std::string reason;
  std::string extended_error_detail;
  std::string resource;
  std::string host_id;
  std::string request_id;
  std::string authentication_error_detail;

  // Fields from the root's children (or attributes) by local name; "Code" and "Message" are
  // required, the rest default to empty. Document type declarations are refused.
  static Decoded<S3ErrorImpl> read_xml(std::string_view text);
  // S3ErrorImpl { code: "..", message: "..", ... }
  std::string debug() const;

  bool operator==(const S3ErrorImpl&) const = default;
};

// Reads an error body as the object-store client does: when the first read fails and the body
// starts with a UTF-8 byte-order mark, once more without it. Both failures are logged.
Decoded<S3ErrorImpl> read_error_body(std::string_view body);

// "SlowDown", "InternalError", "OperationTimedOut" and "ServiceUnavailable".
bool is_retryable_code(std::string_view code);

// Error bodies larger than this are not parsed.
inline constexpr std::size_t kMaxDocumentSize = 1 << 20;

}  // namespace qnspec::s3
