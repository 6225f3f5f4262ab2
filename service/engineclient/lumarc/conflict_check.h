// The backup session's handle on its path conflict checker: every checker
// error leaves it as a LumarcError with code ErrConflictCheck, whose abort
// hint is set only for the checker's abortable error (the failure history
// over its limit).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "conflictchecker/conflictchecker.h"
#include "kit/error.h"
#include "kit/result.h"
#include "lumarc/backup_op.h"

namespace lumarc {

// True when err, or an error it wraps, is a checker error that asks to abort.
bool isAbortableError(const kit::Error& err);

class conflictChecker : public ConflictCheckOp {
 public:
  explicit conflictChecker(std::shared_ptr<conflictchecker::ConflictChecker> cc) : cc_(std::move(cc)) {}

  // errCode 0 closes the operation as done; any other code records it as
  // failed with that code.
  kit::Error CloseOp(uint64_t seqID, uint64_t errCode) override;
  kit::Error GetClearance(uint64_t seqID) override;
  kit::Result<uint64_t> OpenOp(const std::string& path, ConflictCheckOperation op) override;

  void Shutdown() { cc_->Shutdown(); }
  conflictchecker::Stats GetStats() { return cc_->GetStats(); }

 private:
  std::shared_ptr<conflictchecker::ConflictChecker> cc_;
};

// A checker error as the session hands it out; none stays none.
kit::Error wrapCheckerError(const kit::Error& err);

}  // namespace lumarc
