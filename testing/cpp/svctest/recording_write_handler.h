// A write handler over a real one that records every call of the handler
// and of the handles it gives, in order, and can make any call fail (per
// call name and path). An injected Commit failure still commits the real
// handle first, so nothing stays open. Handles can also answer GetCtx with
// a scripted context, or come in the first form (no SetXAttrs, no GetCtx).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dataio/write_handler.h"

namespace svctest {

struct WriteCall {
  std::string call;  // "Prepare", "WriteAt", "Sync", "WriteSpecial", "SetXAttrs", "SetStatAndAttr", "GetCtx", "Commit"
  std::string path;
  dataio::RestoreObjParams params;  // Prepare
  std::optional<types::Stat> stat;  // SetStatAndAttr
  std::optional<types::ActiveAttr> attr;  // SetStatAndAttr
  std::string data;                 // WriteAt, WriteSpecial, SetXAttrs, SetStatAndAttr's record
  uint64_t offset = 0;              // WriteAt
  std::string err;                  // Commit: the restore error's text
};

class RecordingWriteHandler : public dataio::WriteHandlerV2 {
 public:
  explicit RecordingWriteHandler(std::shared_ptr<dataio::WriteHandler> inner) : inner_(std::move(inner)) {}

  // Calls of `call` on `path` (any path when empty) fail with err; `times`
  // calls, 0 for every one.
  void Fail(const std::string& call, kit::Error err, const std::string& path = "", int times = 0);
  // GetCtx of the handle of `path` answers ctx.
  void SetCtx(const std::string& path, kit::Bytes ctx);
  // Handles of the first form from now on.
  void UseFirstForm(bool on);
  // The list GetRestorePathParentsList gives instead of the real one's.
  void SetParentsList(std::vector<std::string> list);

  std::vector<WriteCall> Calls();
  std::vector<WriteCall> CallsOf(const std::string& call);
  // "Prepare /a", "Commit /a" ... for order checks.
  std::vector<std::string> Trace(const std::vector<std::string>& calls);

  kit::Result<std::shared_ptr<dataio::RestoreFile>> Prepare(const dataio::RestoreObjParams& p) override;
  std::vector<std::string> GetRestorePathParentsList() override;

  // Used by the handles.
  kit::Error Record(WriteCall c);
  std::optional<kit::Bytes> CtxFor(const std::string& path);

 private:
  struct Failure {
    std::string call, path;
    kit::Error err;
    int times = 0, used = 0;
  };
  std::shared_ptr<dataio::WriteHandler> inner_;
  std::mutex mu_;
  std::vector<WriteCall> calls_;
  std::vector<Failure> failures_;
  std::map<std::string, kit::Bytes> ctx_;
  bool firstForm_ = false;
  std::optional<std::vector<std::string>> parents_;
};

}  // namespace svctest
