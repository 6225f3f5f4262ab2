// Folder restore: the walk of the engine's restore tree. A walk holds no
// thread while it waits: it is a chain of steps, each given one NextObject
// answer on a parked thread, which asks for the next child (once a file has
// its slot in the job's bound) and then runs the child it was given. A folder
// holds no thread while its children run: its walk and every child it started
// count as its tasks, and whichever ends last runs the folder's closing step
// (commit, stats, Done) on its own thread, then ends a task of the parent. A
// drained folder or subtree is taken from the engine and confirmed as not
// written, so the engine can finish and a resumed run tries it again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "itemengine/engine.h"
#include "kit/chan.h"
#include "kit/error.h"
#include "lumarc/read_op.h"
#include "restore/file.h"
#include "restore/restore.h"
#include "types/types.h"

namespace restore {

class folder : public engine::Item, public std::enable_shared_from_this<folder> {
 public:
  // What runs once a walk and every task it started have ended, with the
  // walk's error; on the thread that ended last.
  using closing = std::function<void(const kit::Error&)>;

  // Owns a child object handed out by the walk.
  folder(std::shared_ptr<restoreJob> job, std::unique_ptr<lumarc::ObjectDataOp> o)
      : rj(std::move(job)), owned_(std::move(o)), obj(owned_.get()) {}
  // Works on an object the job keeps (the pre-root).
  folder(std::shared_ptr<restoreJob> job, lumarc::ObjectDataOp* o) : rj(std::move(job)), obj(o) {}

  kit::Error Process(const kit::Context& ctx) override;

  // Walks and waits until the whole subtree has ended (the pre-root's walk).
  kit::Error restoreFolder(bool drain, const kit::Bytes& itemCtx, const std::optional<types::ActiveAttr>& activeAttr,
                           const kit::Bytes& xattrBytes, bool isPreRoot);
  // Starts the walk of the children and returns; `then` runs once the walk
  // and every child have ended. Called once per folder.
  void walk(bool drain, const kit::Bytes& itemCtx, const std::optional<types::ActiveAttr>& activeAttr,
            const kit::Bytes& xattrBytes, bool isPreRoot, closing then);
  void processFolderRestore(const std::string& path, const kit::Bytes& itemCtx,
                            const std::optional<types::ActiveAttr>& activeAttr, const kit::Bytes& xattrBytes,
                            closing then);
  // Drains the subtree; `then` runs after the folder's Done.
  void drainFolder(std::function<void()> then = nullptr);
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
  // What a walk carries from one child to the next; touched by one step at a
  // time (a step asks for the next child only once it is done with it).
  struct walkState {
    bool drainAll = false;
    bool isPreRoot = false;
    std::string folderPath;
    kit::Bytes ctx;
    std::optional<types::ActiveAttr> aa;
    kit::Bytes xattrs;
    std::shared_ptr<fileBound::folderShare> share = std::make_shared<fileBound::folderShare>();
  };
  // Runs the step on a parked thread, or on this one when none can be had.
  void handOff(std::function<void()> step) const;
  static void askNext(std::shared_ptr<folder> self, std::shared_ptr<walkState> w);
  void onNext(const std::shared_ptr<folder>& self, const std::shared_ptr<walkState>& w,
              lumarc::NextResult<std::unique_ptr<lumarc::ObjectDataOp>> next);
  // Takes one child in: what runs it, or nothing when it was settled here;
  // `needsSlot` when it must enter the job's file bound first.
  std::function<void()> takeChild(const std::shared_ptr<folder>& self, walkState& w,
                                  std::unique_ptr<lumarc::ObjectDataOp> child, bool& needsSlot);
  // Ends one task of f; the last one runs f's closing step and ends a task of
  // its parent, and so on up the tree.
  static void endTask(std::shared_ptr<folder> f);

  std::unique_ptr<lumarc::ObjectDataOp> owned_;
  std::shared_ptr<folder> parent_;  // whose walk handed this folder out
  std::atomic<uint64_t> tasks_{0};  // the walk and the children not yet ended
  closing then_;
  kit::Error walkErr_;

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
