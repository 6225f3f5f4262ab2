// Job errors: an error with the numeric code and the abort hint that the
// service shell turns into a numbered service error and a stop decision.
#pragma once

#include <cstdint>
#include <string>

#include "kit/error.h"
#include "types/types.h"

namespace errors {

class Error : public kit::ErrorValue, public types::ErrorCode, public types::ConflictCheckerError {
 public:
  Error(kit::Error err, int64_t code, bool abortHint) : err_(std::move(err)), code_(code), abortHint_(abortHint) {}

  // The inner error's text, unchanged.
  std::string Text() const override { return err_ ? err_.Text() : std::string(); }
  kit::Error Unwrap() const override { return err_; }
  int64_t Code() const override { return code_; }
  int64_t ErrorCode() const { return code_; }
  bool IsAbortable() const override { return abortHint_; }

 private:
  kit::Error err_;
  int64_t code_;
  bool abortHint_;
};

// A job error over err; its code is that of the first error in err's chain
// that has one, else 0.
kit::Error New(kit::Error err, bool abortHint);

// An engine error keeps its code and abort hint; anything else becomes
// "data pipeline err translation failed,<text>" with code 0 and no hint.
kit::Error TranslateLuErr(kit::Error err);

}  // namespace errors
