// Folder restore: the walk of the engine's restore tree. Each folder being
// restored runs two worker engines of its own, one for its sub-folders and
// one for its files, each child handed by the walk straight to an engine
// thread; its walk returns only after every task it started has ended. A drained folder or subtree is
// taken from the engine and confirmed as not written, so the engine can
// finish and a resumed run tries it again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "itemengine/engine.h"
#include "kit/chan.h"
#include "kit/error.h"
#include "lumarc/read_op.h"
#include "restore/restore.h"
#include "types/types.h"

namespace restore {

class folder : public engine::Item {
 public:
  // Owns a child object handed out by the walk.
  folder(std::shared_ptr<restoreJob> job, std::unique_ptr<lumarc::ObjectDataOp> o)
      : rj(std::move(job)), owned_(std::move(o)), obj(owned_.get()) {}
  // Works on an object the job keeps (the pre-root).
  folder(std::shared_ptr<restoreJob> job, lumarc::ObjectDataOp* o) : rj(std::move(job)), obj(o) {}

  kit::Error Process(const kit::Context& ctx) override;

  kit::Error restoreFolder(bool drain, const kit::Bytes& itemCtx, const std::optional<types::ActiveAttr>& activeAttr,
                           const kit::Bytes& xattrBytes, bool isPreRoot);
  kit::Error processFolderRestore(const std::string& path, const kit::Bytes& itemCtx,
                                  const std::optional<types::ActiveAttr>& activeAttr, const kit::Bytes& xattrBytes);
  void drainFolder();
  void markFolderInitDone(const std::string& path);
  void markFolderDone(const std::string& path, bool writeErr);
  void restoreV1();
  void restoreV2();
  void wrapUpFolderRestoreV1(const std::string& path, uint64_t size, bool isDummyFolder, dataio::RestoreFile& h,
                             const types::ActiveAttr& aa, const std::map<std::string, std::string>& attrs,
                             const kit::Error& restoreErr);
  void wrapUpFolderRestoreV2(const std::string& path, uint64_t size, bool isDummyFolder, dataio::RestoreFile& h,
                             const kit::Error& restoreErr, const kit::Error& commitErr);

  std::shared_ptr<restoreJob> rj;

 private:
  std::unique_ptr<lumarc::ObjectDataOp> owned_;

 public:
  lumarc::ObjectDataOp* obj;
  bool drain = false;
  bool statFailed = false;
  kit::Bytes parentCtx;
  std::optional<types::ActiveAttr> parentActiveAttr;
  kit::Bytes parentXattrBytes;
  bool isFolderInitDone = false;
  bool isFolderMarkedDone = false;
};

}  // namespace restore
