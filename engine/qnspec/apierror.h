// The error body of a failed control-service or data-service call.
#pragma once

#include <optional>
#include <string>

#include "qnspec/record.h"

namespace qnspec::apierror {

struct APIError {
  std::string code;                 // e.g. "QuennarControl-1022"; compared whole with the code lists
  std::string message;              // for people; carried into logs and error texts
  std::optional<bool> retryable;    // the service's verdict; absent counts as a refusal

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("APIError", required<&APIError::code>("code", "code"),
                  required<&APIError::message>("message", "message"),
                  optional<&APIError::retryable>("retryable", "retryable"));
  }
  QNSPEC_WIRE_READERS(APIError);

  bool is_retryable() const { return retryable.value_or(false); }
  // APIError { code: "..", message: "..", retryable: Some(true) }; the display form is the same.
  std::string debug() const;
  std::string display() const { return debug(); }

  bool operator==(const APIError&) const = default;
};

}  // namespace qnspec::apierror
