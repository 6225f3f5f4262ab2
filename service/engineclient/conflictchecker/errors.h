// Errors of the conflict checker. Only errors made by NewErrOpFailed enter
// the failure history; code 6 is the one error a backup aborts on.
#pragma once

#include <cstdint>
#include <string>

#include "kit/error.h"

namespace lumarc::conflictchecker {

// Errors that say whether the work they end should be aborted.
class IsAbortableError {
 public:
  virtual ~IsAbortableError() = default;
  virtual bool IsAbortable() const = 0;
};

enum class errorCode : int64_t {
  errAlreadyShutdown = 1,
  errInvalidSeqID = 2,
  errOperationFailed = 3,
  errHistoryConflict = 4,
  errDescendentHistoryConflict = 5,
  errMaxConflictHistoryExceeded = 6,
  errOperationUnsupported = 7,
};

class ccError : public kit::ErrorValue, public IsAbortableError {
 public:
  ccError(errorCode errCode, uint64_t seqID, uint64_t code) : errCode_(errCode), seqID_(seqID), code_(code) {}
  std::string Text() const override;
  // A plain "conflict checker error".
  kit::Error Unwrap() const override;
  bool IsAbortable() const override { return errCode_ == errorCode::errMaxConflictHistoryExceeded; }

  errorCode ErrCode() const { return errCode_; }
  uint64_t SeqID() const { return seqID_; }
  uint64_t Code() const { return code_; }  // the engine error code (codes 3 and 4)

 private:
  errorCode errCode_;
  uint64_t seqID_;
  uint64_t code_;
};

// Wraps an operation's engine error code for Close; the one exported maker.
kit::Error NewErrOpFailed(uint64_t code);

kit::Error newErrAlreadyShutdown();
kit::Error newErrInvalidSeqID(uint64_t seqID);
kit::Error newErrHistoryConflict(uint64_t code);
kit::Error newErrDescendentHistoryConflict();
kit::Error newErrMaxConflictHistoryExceeded();
kit::Error newErrOperationUnsupported();

// The checker error at the head of err, or null.
const ccError* asCCError(const kit::Error& err);
// True when err was made by NewErrOpFailed.
bool isOpFailed(const kit::Error& err);

}  // namespace lumarc::conflictchecker
