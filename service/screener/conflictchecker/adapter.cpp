#include "conflictchecker/adapter.h"

#include "lumarc/backup_op.h"
#include "lumarc/lumarc_error.h"

namespace conflictchecker {

namespace {

class conflictCheck : public spec::ConflictChecker {
 public:
  explicit conflictCheck(std::shared_ptr<lumarc::ConflictCheckOp> cc) : cc_(std::move(cc)) {}

  kit::Error CloseOp(uint64_t seqID, uint64_t errCode) override {
    if (auto e = cc_->CloseOp(seqID, errCode)) return translateLuErr(e);
    return nullptr;
  }
  kit::Error GetClearance(uint64_t seqID) override {
    if (auto e = cc_->GetClearance(seqID)) return translateLuErr(e);
    return nullptr;
  }
  kit::Result<uint64_t> OpenOp(const std::string& path, spec::ConflictCheckOperation op) override {
    // Both levels carry the same operation values.
    auto seq = cc_->OpenOp(path, static_cast<lumarc::ConflictCheckOperation>(op));
    if (!seq.ok()) return translateLuErr(seq.error());
    return *seq;
  }

 private:
  std::shared_ptr<lumarc::ConflictCheckOp> cc_;
};

}  // namespace

kit::Result<std::shared_ptr<spec::ConflictChecker>> New(std::shared_ptr<lumarc::BackupOp> session) {
  if (!session) return kit::Make<Error>(kit::New("data pipeline object can't be nil"), true);
  auto cc = session->GetConflictCheckOp();
  if (!cc) return kit::Make<Error>(kit::New("conflict check handle can't be nil"), true);
  return std::shared_ptr<spec::ConflictChecker>(std::make_shared<conflictCheck>(std::move(cc)));
}

kit::Error translateLuErr(const kit::Error& err) {
  for (kit::Error e = err; e; e = e.Unwrap()) {
    if (auto* lu = dynamic_cast<const lumarc::LumarcError*>(e.Get())) return kit::Make<Error>(e, lu->IsAbortHint());
  }
  return kit::Make<Error>(kit::New("data pipeline err translation failed " + (err ? err.Text() : std::string())),
                          false);
}

}  // namespace conflictchecker
