// The screener's conflict checker over the engine backup session's handle:
// every call passes through, and engine errors come back as errors that say
// whether the backup must stop.
#pragma once

#include <memory>
#include <string>

#include "conflictchecker/spec.h"
#include "kit/error.h"
#include "kit/result.h"
#include "types/types.h"

namespace lumarc {
class BackupOp;
}

namespace conflictchecker {

// The inner error's text (empty without one); abortable only when the
// engine said so.
class Error : public kit::ErrorValue, public types::ConflictCheckerError {
 public:
  Error(kit::Error err, bool abortHint) : err_(std::move(err)), abortHint_(abortHint) {}
  std::string Text() const override { return err_ ? err_.Text() : std::string(); }
  kit::Error Unwrap() const override { return err_; }
  bool IsAbortable() const override { return abortHint_; }

 private:
  kit::Error err_;
  bool abortHint_;
};

// One adapter per backup set; the backup job builds it with the screener.
kit::Result<std::shared_ptr<spec::ConflictChecker>> New(std::shared_ptr<lumarc::BackupOp> session);

// An engine error anywhere in err's chain keeps its abort hint; anything
// else becomes a non-abortable error.
kit::Error translateLuErr(const kit::Error& err);

}  // namespace conflictchecker
