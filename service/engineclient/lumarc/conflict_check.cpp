#include "lumarc/conflict_check.h"

#include "conflictchecker/errors.h"
#include "lumarc/lumarc_error.h"

namespace lumarc {

bool isAbortableError(const kit::Error& err) {
  const auto* a = kit::As<conflictchecker::IsAbortableError>(err);
  return a != nullptr && a->IsAbortable();
}

kit::Error wrapCheckerError(const kit::Error& err) {
  if (!err) return nullptr;
  return NewLumarcError(err, ErrConflictCheck, isAbortableError(err));
}

kit::Error conflictChecker::CloseOp(uint64_t seqID, uint64_t errCode) {
  kit::Error opErr;
  if (errCode != 0) opErr = conflictchecker::NewErrOpFailed(errCode);
  return wrapCheckerError(cc_->Close(seqID, opErr));
}

kit::Error conflictChecker::GetClearance(uint64_t seqID) { return wrapCheckerError(cc_->GetClearance(seqID)); }

kit::Result<uint64_t> conflictChecker::OpenOp(const std::string& path, ConflictCheckOperation op) {
  auto [id, err] = cc_->Open(path, op);
  if (err) return wrapCheckerError(err);
  return id;
}

}  // namespace lumarc
