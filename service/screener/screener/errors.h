// The screener's own error: a cause with a file-level code and a hint whether
// the backup must stop.
#pragma once

#include <cstdint>
#include <string>

#include "kit/error.h"
#include "types/types.h"

namespace screener::errors {

class Error : public kit::ErrorValue, public types::ErrorCode, public types::ConflictCheckerError {
 public:
  Error(kit::Error err, int64_t code, bool abortHint) : err_(std::move(err)), code_(code), abortHint_(abortHint) {}
  std::string Text() const override { return err_.Text(); }
  kit::Error Unwrap() const override { return err_; }
  int64_t Code() const override { return code_; }
  bool IsAbortable() const override { return abortHint_; }

 private:
  kit::Error err_;
  int64_t code_;
  bool abortHint_;
};

inline kit::Error New(kit::Error err, int64_t code, bool abortHint) {
  return kit::Make<Error>(std::move(err), code, abortHint);
}

}  // namespace screener::errors
