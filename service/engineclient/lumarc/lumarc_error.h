// The engine error as the service sees it: the engine's message, its numeric
// code and its abort hint.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kit/error.h"

namespace lumarc {

using LumarcErrorCode = int64_t;

// Errors the engine client raises itself.
inline constexpr LumarcErrorCode ErrLumarcClient = 400;
// Every error of a session's path conflict checker.
inline constexpr LumarcErrorCode ErrConflictCheck = 100032;

class LumarcError : public kit::ErrorValue {
 public:
  LumarcError(kit::Error err, LumarcErrorCode code, bool abortHint)
      : Err(std::move(err)), Code(code), AbortHint(abortHint) {}

  std::string Text() const override { return Error(); }
  kit::Error Unwrap() const override { return Err; }

  LumarcErrorCode Errcode() const { return Code; }
  bool IsAbortHint() const { return AbortHint; }
  // The inner error's text; "No error" without one.
  std::string Error() const { return Err ? Err.Text() : std::string("No error"); }

  kit::Error Err;
  LumarcErrorCode Code;
  bool AbortHint;
};

inline kit::Error NewLumarcError(kit::Error err, LumarcErrorCode code, bool abortHint) {
  return kit::Make<LumarcError>(std::move(err), code, abortHint);
}

}  // namespace lumarc
