#include "conflictchecker/errors.h"

#include "conflictchecker/operation.h"

namespace lumarc::conflictchecker {

std::string String(ConflictCheckOperation op) {
  switch (op) {
    case ConflictCheckOperation::FileChange: return "FileChange";
    case ConflictCheckOperation::FileDelete: return "FileDelete";
    case ConflictCheckOperation::FolderChange: return "FolderChange";
    case ConflictCheckOperation::FolderDelete: return "FolderDelete";
  }
  return "Unknown";
}

std::string ccError::Text() const {
  switch (errCode_) {
    case errorCode::errAlreadyShutdown: return "conflict checker is already shutdown";
    case errorCode::errInvalidSeqID: return "invalid sequence ID: " + std::to_string(seqID_);
    case errorCode::errOperationFailed: return "operation failed with error code: " + std::to_string(code_);
    case errorCode::errHistoryConflict:
      return "operation conflicts with historical failure (error code: " + std::to_string(code_) + ")";
    case errorCode::errDescendentHistoryConflict: return "operation conflicts with descendant historical failure";
    case errorCode::errMaxConflictHistoryExceeded: return "maximum failed operations history limit exceeded";
    case errorCode::errOperationUnsupported: return "unsupported conflict check operation";
  }
  return "conflict checker error: code=" + std::to_string(static_cast<int64_t>(errCode_));
}

kit::Error ccError::Unwrap() const { return kit::New("conflict checker error"); }

namespace {
kit::Error make(errorCode c, uint64_t seqID = 0, uint64_t code = 0) { return kit::Make<ccError>(c, seqID, code); }
}  // namespace

kit::Error NewErrOpFailed(uint64_t code) { return make(errorCode::errOperationFailed, 0, code); }
kit::Error newErrAlreadyShutdown() { return make(errorCode::errAlreadyShutdown); }
kit::Error newErrInvalidSeqID(uint64_t seqID) { return make(errorCode::errInvalidSeqID, seqID); }
kit::Error newErrHistoryConflict(uint64_t code) { return make(errorCode::errHistoryConflict, 0, code); }
kit::Error newErrDescendentHistoryConflict() { return make(errorCode::errDescendentHistoryConflict); }
kit::Error newErrMaxConflictHistoryExceeded() { return make(errorCode::errMaxConflictHistoryExceeded); }
kit::Error newErrOperationUnsupported() { return make(errorCode::errOperationUnsupported); }

const ccError* asCCError(const kit::Error& err) { return dynamic_cast<const ccError*>(err.Get()); }

bool isOpFailed(const kit::Error& err) {
  const ccError* e = kit::As<ccError>(err);
  return e && e->ErrCode() == errorCode::errOperationFailed;
}

}  // namespace lumarc::conflictchecker
