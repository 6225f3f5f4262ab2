// An in-memory engine backup session for tests of the stores and the jobs:
// change-set attributes by name (shared by everything made on one fake, so
// two jobs in a row see what the first stored), a scripted root listing, a
// record of every folder creation, listing pages that must be given back
// exactly once (their attribute bytes are spoiled at Done, so a late read
// shows), a conflict-checker handle with scripted failures, and failures
// injected per operation. Nothing leaves the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumarc/backup_op.h"

namespace svctest {

// The session's conflict-checker handle: sequence ids from 1, every
// clearance given at once, and per-operation failures scripted in order
// (engine errors made with EngineCheckerError, or any plain error).
class FakeConflictCheckOp : public lumarc::ConflictCheckOp {
 public:
  enum class Call { Open, Clearance, Close };
  struct Record {
    Call call;
    uint64_t seq = 0;
    std::string path;                    // Open only
    lumarc::ConflictCheckOperation op{};  // Open only
    uint64_t errCode = 0;                // Close only
  };

  // A checker error as the engine client wraps it: code ErrConflictCheck.
  static kit::Error EngineCheckerError(const std::string& text, bool abortHint);

  // The next call of `call` fails with err (queued: one failure per call).
  void Fail(Call call, kit::Error err);
  std::vector<Record> Calls();

  kit::Error CloseOp(uint64_t seqID, uint64_t errCode) override;
  kit::Error GetClearance(uint64_t seqID) override;
  kit::Result<uint64_t> OpenOp(const std::string& path, lumarc::ConflictCheckOperation op) override;

 private:
  kit::Error take(Call call);

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<Call, std::vector<kit::Error>> faults_;
  std::vector<Record> calls_;
};

class FakeBackupOp : public lumarc::BackupOp, public std::enable_shared_from_this<FakeBackupOp> {
 public:
  enum class Op { GetCSetAttr, SetCSetAttr, CreateFolderV2, ListRootDir };

  // What the next calls of one operation do instead of their work.
  struct Fault {
    kit::Error err;              // returned as is (make engine errors with lumarc::NewLumarcError)
    std::string nextPageToken;   // GetCSetAttr: answer with this token
    bool emptyAttrs = false;     // GetCSetAttr: answer with no attribute
    int times = -1;              // how many calls; -1 for every call

    static Fault Err(kit::Error e, int times = -1) {
      Fault f;
      f.err = std::move(e);
      f.times = times;
      return f;
    }
    static Fault Token(std::string t) {
      Fault f;
      f.nextPageToken = std::move(t);
      return f;
    }
    static Fault NoAttrs() {
      Fault f;
      f.emptyAttrs = true;
      return f;
    }
  };

  struct ListedObject {
    std::string path;
    std::map<std::string, std::string> attrs;
  };

  struct FolderCall {
    std::string path;
    lumarc::FileStat stat;
    lumarc::AttrMap attrs;
    bool skipBatchWait = false;
  };

  static std::shared_ptr<FakeBackupOp> New() { return std::make_shared<FakeBackupOp>(); }

  // ---- set-up and inspection ----
  void SetAttr(const std::string& name, const std::string& value);
  std::optional<std::string> Attr(const std::string& name);
  void Inject(Op op, Fault f);
  void ClearFaults();
  // The root listing: the root folder first, then the objects. Until set,
  // ListRootDir fails "not scripted".
  void ScriptRootListing(std::vector<ListedObject> objects);
  std::vector<FolderCall> FolderCalls();
  // The checker handle GetConflictCheckOp hands out (made on first use).
  std::shared_ptr<FakeConflictCheckOp> ConflictCheck();
  int Calls(Op op);
  // Pages handed out and not yet given back; pages given back twice.
  int OpenPages();
  int DoubleDone();

  // ---- lumarc::BackupOp ----
  kit::Error CreateFolderV2(const std::string& path, const lumarc::FileStat& stat, const lumarc::AttrMap& attrs,
                            bool skipBatchWait) override;
  kit::Result<lumarc::AttrInfoVec> GetCSetAttr(const std::vector<std::string>& attrList,
                                               const std::string& nextPageToken) override;
  std::shared_ptr<lumarc::ConflictCheckOp> GetConflictCheckOp() override;
  std::shared_ptr<lumarc::ListObjectsOp> GetListObjectsOp() override;
  kit::Error SetCSetAttr(const std::map<std::string, std::string>& attrMap) override;

  kit::Result<std::unique_ptr<lumarc::QnObjVecOp>> ListRootDir();
  void PageDone(bool first);

 private:
  // The fault to apply to one call of op, consuming one of its times.
  std::optional<Fault> takeFault(Op op);

  std::mutex mu_;
  std::map<std::string, std::string> attrs_;
  std::map<Op, Fault> faults_;
  std::map<Op, int> calls_;
  std::optional<std::vector<ListedObject>> listing_;
  std::vector<FolderCall> folders_;
  std::shared_ptr<FakeConflictCheckOp> checker_;
  int openPages_ = 0;
  int doubleDone_ = 0;
};

}  // namespace svctest
