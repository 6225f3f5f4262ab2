#include "restore/folder.h"

#include <future>

#include "errors/errors.h"
#include "restore/file.h"

namespace restore {

namespace {

kit::CrashHandler crashLogger(std::shared_ptr<logger::Logger> log) {
  return [log](std::string_view, std::string_view what) {
    if (log) log->Error({"Error", "Crash", "Panic", std::string(what)});
  };
}

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

kit::Bytes attrBytes(const std::map<std::string, std::string>& attrs, const char* key) {
  auto it = attrs.find(key);
  if (it == attrs.end()) return {};
  return kit::Bytes(it->second);
}

}  // namespace

// ---------------------------------------------------------------------------
// Confirmations.

void folder::markFolderInitDone(const std::string& path) {
  if (isFolderInitDone) return;
  if (kit::Error e = obj->FolderInitDone()) {
    rj->logger->Error({"message", "Failed to call FolderInitDone for folder object", "Folder", path, "Error", e});
    return;
  }
  isFolderInitDone = true;
}

void folder::markFolderDone(const std::string& path, bool writeErr) {
  if (isFolderMarkedDone) return;
  if (kit::Error e = obj->Done(writeErr)) {
    rj->logger->Error({"message", "Failed to call Done for folder object", "Folder", path, "Error", e});
    return;
  }
  isFolderMarkedDone = true;
}

// ---------------------------------------------------------------------------
// The walk.

void folder::endTask(std::shared_ptr<folder> f) {
  while (f && f->tasks_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    closing then = std::move(f->then_);
    then(f->walkErr_);
    f = std::move(f->parent_);
  }
}

kit::Error folder::restoreFolder(bool drainAll, const kit::Bytes& itemCtx,
                                 const std::optional<types::ActiveAttr>& activeAttr, const kit::Bytes& xattrBytes,
                                 bool isPreRoot) {
  // The promise's state is shared: the closing step may still be on its way
  // out when the wait returns.
  auto ended = std::make_shared<std::promise<kit::Error>>();
  auto result = ended->get_future();
  walk(drainAll, itemCtx, activeAttr, xattrBytes, isPreRoot, [ended](const kit::Error& e) { ended->set_value(e); });
  return result.get();
}

void folder::walk(bool drainAll, const kit::Bytes& itemCtx, const std::optional<types::ActiveAttr>& activeAttr,
                  const kit::Bytes& xattrBytes, bool isPreRoot, closing then) {
  then_ = std::move(then);
  tasks_.store(1, std::memory_order_relaxed);
  auto w = std::make_shared<walkState>();
  w->drainAll = drainAll;
  w->isPreRoot = isPreRoot;
  w->folderPath = obj->Path();
  w->ctx = itemCtx;
  w->aa = activeAttr;
  w->xattrs = xattrBytes;
  askNext(shared_from_this(), std::move(w));
}

void folder::handOff(std::function<void()> step) const {
  engine::WorkerCache& threads = rj->workers ? *rj->workers : engine::WorkerCache::Process();
  if (threads.Run(step, crashLogger(rj->logger))) step();
}

// One NextObject in flight per walk: the answer goes to a parked thread,
// which asks for the next one before it runs the child it was given.
void folder::askNext(std::shared_ptr<folder> self, std::shared_ptr<walkState> w) {
  lumarc::ObjectDataOp* o = self->obj;
  o->NextObjectThen([self = std::move(self), w = std::move(w)](lumarc::NextResult<std::unique_ptr<lumarc::ObjectDataOp>> r) {
    auto next = std::make_shared<lumarc::NextResult<std::unique_ptr<lumarc::ObjectDataOp>>>(std::move(r));
    self->handOff([self, w, next] { self->onNext(self, w, std::move(*next)); });
  });
}

void folder::onNext(const std::shared_ptr<folder>& self, const std::shared_ptr<walkState>& w,
                    lumarc::NextResult<std::unique_ptr<lumarc::ObjectDataOp>> next) {
  restoreJob& job = *rj;
  // Each step either hands the walk on (asks for the next child) or ends it
  // (the walk's task), exactly once, before it runs its own child.
  std::function<void()> runChild;
  bool needsSlot = false;
  for (;;) {
    if (next.Err) {
      job.logger->Error({"message", "Error in NextObject", "Folder", w->folderPath, "Error", next.Err});
      walkErr_ = errors::TranslateLuErr(next.Err);
      endTask(self);
      return;
    }
    if (next.Done) {
      endTask(self);
      return;
    }
    runChild = takeChild(self, *w, std::move(next.Value), needsSlot);
    if (runChild) break;
    // Nothing to run for this child: the walk goes on on this thread.
    next = obj->NextObject();
  }
  auto go = [self, w, runChild = std::move(runChild)] {
    askNext(self, w);
    runChild();
  };
  // A file waits for its slot without a thread: the file that frees the slot
  // hands the rest of this step to a parked thread.
  if (needsSlot && !job.runningFiles->tryEnter(*w->share, [self, go] { self->handOff(go); })) return;
  go();
}

std::function<void()> folder::takeChild(const std::shared_ptr<folder>& self, walkState& w,
                                        std::unique_ptr<lumarc::ObjectDataOp> child, bool& needsSlot) {
  restoreJob& job = *rj;
  std::string path = child->Path();

  bool skipped = false;
  if (w.isPreRoot) {
    itemInfo info = job.getParentInfo(path);
    w.ctx = info.itemCtx;
    if (info.folderHandle) {
      w.aa = info.activeAttr;
    } else {
      w.aa.reset();
    }
    w.xattrs = info.xattrBytes;
    if (job.parentLookupScope != spec::NoParentLookup && job.itemInfoCache) {
      for (const auto& failed : job.itemInfoCache->failedParentPaths) {
        if (below(path, failed)) {
          skipped = true;
          break;
        }
      }
    }
  }

  std::string syncMethod = child->SyncMethod();
  if (syncMethod.empty()) {
    // The engine could not produce this object. It was not restored, so it
    // is confirmed as failed: a resumed run must try it again.
    job.stats.RestoreMissed++;
    std::string reason = child->Error();
    kit::Error err = kit::New("Failed to restore object. Error: " + (reason.empty() ? "Unknown Error" : reason));
    job.logger->Error({"message", err.Text(), "path", path});
    (void)job.mLogger->Log(path, std::to_string(child->Size()), err);
    if (kit::Error e = child->Done(true)) {
      job.logger->Error({"message", "Failed to call Done for object", "path", path, "Error", e});
    }
    return nullptr;
  }
  bool drainChild = w.drainAll || skipped;
  // A child, folder or file, takes this folder's context, attributes and drain state.
  auto inherit = [&](auto& c) {
    c.drain = drainChild;
    c.parentCtx = w.ctx;
    c.parentActiveAttr = w.aa;
    c.parentXattrBytes = w.xattrs;
  };
  if (syncMethod == "Folder") {
    job.logger->Debug({"message", drainChild ? "Draining folder" : "Restoring folder", "Folder", path});
    auto f = std::make_shared<folder>(rj, std::move(child));
    inherit(*f);
    f->parent_ = self;
    tasks_.fetch_add(1, std::memory_order_relaxed);
    // Its walk ends the task it holds here, whichever way it runs.
    if (jobAborted(job)) return [f] { f->drainFolder(); };
    return [f, c = job.ctx] { (void)f->Process(c); };
  }
  job.logger->Debug({"message", drainChild ? "Draining file" : "Restoring file", "File", path});
  auto f = std::make_shared<file>(rj, std::move(child));
  inherit(*f);
  if (jobAborted(job)) {
    f->drainFile();
    return nullptr;
  }
  if (job.runningFiles) {
    needsSlot = true;  // entered by the caller before the file runs
    f->hold = boundHold{job.runningFiles, w.share};
  }
  tasks_.fetch_add(1, std::memory_order_relaxed);
  return [f, self, c = job.ctx] {
    (void)f->Process(c);
    endTask(self);
  };
}

void folder::processFolderRestore(const std::string& path, const kit::Bytes& itemCtx,
                                  const std::optional<types::ActiveAttr>& activeAttr, const kit::Bytes& xattrBytes,
                                  closing then) {
  walk(false, itemCtx, activeAttr, xattrBytes, false, [this, path, then = std::move(then)](const kit::Error& e) {
    if (e || !obj->Dummy()) return then(e);
    if (!rj->isDifferentialRestore) {
      rj->logger->Error({"message", "Dummy entry for folder received outside a differential restore", "Folder", path});
      return then(kit::New("dummy folder entry received for restore, path=" + path));
    }
    rj->logger->Info({"message", "Dummy entry for folder received for differential restore", "Folder", path});
    rj->stats.RestoredFolder++;
    rj->logger->Debug({"message", "Folder restored successfully", "Folder", path});
    then(nullptr);
  });
}

void folder::drainFolder(std::function<void()> then) {
  std::string path = obj->Path();
  markFolderInitDone(path);
  walk(true, {}, std::nullopt, {}, false, [this, path, then = std::move(then)](const kit::Error& e) {
    if (e) {
      rj->logger->Error({"message", "Failed to drain folder", "Folder", path, "Error", e});
      rj->setRestoreJobErr(e);
    }
    markFolderDone(path, true);
    if (then) then();
  });
}

kit::Error folder::Process(const kit::Context&) {
  if (drain) {
    drainFolder();
  } else if (rj->attrApplicationStage == spec::BeforeDataRestore) {
    restoreV2();
  } else {
    restoreV1();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// One folder.

namespace {

// A failed Prepare: counted and logged; a full disk stops the job unless the
// job says to go on.
void prepareFailed(restoreJob& job, const std::string& path, uint64_t size, const kit::Error& e) {
  job.logger->Error({"message", "Failed to prepare folder", "Folder", path, "Error", e});
  job.stats.RestoreMissed++;
  (void)job.mLogger->Log(path, std::to_string(size), kit::Wrap(e, "failed to prepare folder"));
  if (isNoSpaceErr(e) && !job.skipAbortOnDiskSpaceFullError) {
    job.setRestoreJobErr(errors::New(errors::ErrNoSpaceLeftOnDevice, true));
    if (auto rst = job.restoreOp()) rst->Abort();
  }
}

bool attrsFailed(folder& f, const std::string& path, uint64_t size, const attrsResult& a) {
  if (!a.err) return false;
  restoreJob& job = *f.rj;
  job.logger->Error({"message", "Failed to get attrs", "Folder", path, "Error", a.err});
  (void)job.mLogger->Log(path, std::to_string(size), kit::Wrap(a.err, "failed to get attrs."));
  job.stats.RestoreMissed++;
  job.setJobLevelErrorAndAbortPipeline(a.err);
  f.drainFolder();
  return true;
}

// A dummy folder stands for a folder of the base snapshot and is prepared
// without attributes, so only an engine failure reading them fails it.
attrsResult folderAttrs(lumarc::ObjectDataOp& obj, bool dummy) {
  if (!dummy) return getAttrs(obj);
  attrsResult out;
  auto [attrs, err] = getRestoreAttrMap(obj);
  out.attrs = std::move(attrs);
  if (err) out.err = kit::Wrap(err, "failed to get attr map");
  return out;
}

types::Stat statOf(lumarc::ObjectDataOp& obj, const types::ActiveAttr& aa) {
  types::Stat st;
  st.Mtime = obj.Mtime();
  st.NanoMtime = aa.NanoMtime;
  st.Size = obj.Size();
  st.DUSize = obj.DUSize();
  return st;
}

}  // namespace

void folder::restoreV1() {
  std::string path = obj->Path();
  uint64_t size = obj->Size();
  bool isDummyFolder = obj->Dummy();
  attrsResult a = folderAttrs(*obj, isDummyFolder);
  if (attrsFailed(*this, path, size, a)) return;
  dataio::RestoreObjParams p;
  p.Path = path;
  p.ObjType = types::ObjType::Folder;
  p.Mtime = obj->Mtime();
  p.Size = size;
  if (!isDummyFolder) p.ActiveAttr = a.activeAttr;
  auto h = rj->writeHandler->Prepare(p);
  if (!h.ok()) {
    prepareFailed(*rj, path, size, h.error());
    drainFolder();
    return;
  }
  markFolderInitDone(path);
  processFolderRestore(path, {}, std::nullopt, {},
                       [this, path, size, isDummyFolder, handle = *h, a](const kit::Error& restoreErr) {
                         if (restoreErr) rj->setRestoreJobErr(restoreErr);
                         kit::Bytes xattrs = attrBytes(a.attrs, "s");
                         if (rj->setXAttrs(path, types::ObjType::Folder, xattrs, *handle)) statFailed = true;
                         wrapUpFolderRestoreV1(path, size, isDummyFolder, *handle, a.activeAttr, a.attrs, restoreErr);
                       });
}

void folder::wrapUpFolderRestoreV1(const std::string& path, uint64_t size, bool isDummyFolder, dataio::RestoreFile& h,
                                   const types::ActiveAttr& aa, const std::map<std::string, std::string>& attrs,
                                   const kit::Error& restoreErr) {
  kit::Error missed;
  if (restoreErr) missed = kit::Wrap(restoreErr, "failed to restore folder");
  bool commitFailed = false;
  if (kit::Error ce = h.Commit(restoreErr)) {
    commitFailed = true;
    rj->logger->Error({"message", "Failed to commit", "Folder", path, "Error", ce});
    kit::Error w = kit::Wrap(ce, "Failed to commit folder");
    missed = missed ? kit::Wrap(missed, w.Text()) : w;
  }
  if (!missed && !isDummyFolder) {
    if (rj->setRegularStatsAndAttrs(path, types::ObjType::Folder, statOf(*obj, aa), attrs, aa, h)) statFailed = true;
    if (statFailed) {
      rj->stats.FolderStatFailed++;
    } else {
      rj->stats.RestoredFolder++;
      rj->logger->Debug({"message", "Folder restored successfully", "Folder", path});
    }
  }
  // After an abort a subtree may have been drained: the folder is not whole.
  markFolderDone(path, restoreErr || commitFailed || jobAborted(*rj));
  if (missed) {
    rj->stats.RestoreMissed++;
    (void)rj->mLogger->Log(path, std::to_string(size), missed);
  }
}

void folder::restoreV2() {
  std::string path = obj->Path();
  uint64_t size = obj->Size();
  bool isDummyFolder = obj->Dummy();
  attrsResult a = folderAttrs(*obj, isDummyFolder);
  if (attrsFailed(*this, path, size, a)) return;
  kit::Bytes xattrs = attrBytes(a.attrs, "s");
  dataio::RestoreObjParams p;
  p.Path = path;
  p.ObjType = types::ObjType::Folder;
  p.Mtime = obj->Mtime();
  p.Size = size;
  if (!isDummyFolder) p.ActiveAttr = a.activeAttr;
  p.XAttrs = xattrs;
  p.ParentCtx = parentCtx;
  p.ParentActiveAttr = parentActiveAttr;
  p.ParentXAttrs = parentXattrBytes;
  auto h = rj->writeHandler->Prepare(p);
  if (!h.ok()) {
    prepareFailed(*rj, path, size, h.error());
    drainFolder();
    return;
  }
  kit::Error commitErr;
  if (!isDummyFolder) {
    if (kit::Error e =
            rj->setRegularStatsAndAttrs(path, types::ObjType::Folder, statOf(*obj, a.activeAttr), a.attrs, a.activeAttr, **h)) {
      statFailed = true;
      commitErr = kit::Wrap(e, "failed to set stats and attrs");
    }
    if (rj->setXAttrs(path, types::ObjType::Folder, xattrs, **h)) {
      statFailed = true;
      if (!commitErr) commitErr = kit::New("failed to set xattrs");
    }
  }
  auto ctx = rj->getCtx(**h, path);
  if (!ctx.ok()) {
    if (!commitErr) commitErr = kit::Wrap(ctx.error(), "failed to get ctx");
    rj->logger->Error({"message", "Failed to get ctx", "Folder", path, "Error", ctx.error()});
    drainFolder([this, path, size, isDummyFolder, handle = *h, ctxErr = ctx.error(), commitErr] {
      wrapUpFolderRestoreV2(path, size, isDummyFolder, *handle, ctxErr, commitErr);
    });
    return;
  }
  markFolderInitDone(path);
  std::optional<types::ActiveAttr> childAttr;
  if (!isDummyFolder) childAttr = a.activeAttr;
  processFolderRestore(path, *ctx, childAttr, xattrs,
                       [this, path, size, isDummyFolder, handle = *h, commitErr](const kit::Error& restoreErr) mutable {
                         if (restoreErr) {
                           if (!commitErr) commitErr = kit::Wrap(restoreErr, "failed to restore folder");
                           rj->setRestoreJobErr(restoreErr);
                         }
                         wrapUpFolderRestoreV2(path, size, isDummyFolder, *handle, restoreErr, commitErr);
                       });
}

void folder::wrapUpFolderRestoreV2(const std::string& path, uint64_t size, bool isDummyFolder, dataio::RestoreFile& h,
                                   const kit::Error& restoreErr, const kit::Error& commitErr) {
  kit::Error missed;
  if (restoreErr) missed = kit::Wrap(restoreErr, "failed to restore folder");
  bool commitFailed = false;
  if (kit::Error ce = h.Commit(commitErr)) {
    commitFailed = true;
    rj->logger->Error({"message", "Failed to commit", "Folder", path, "Error", ce});
    kit::Error w = kit::Wrap(ce, "Failed to commit folder");
    missed = missed ? kit::Wrap(missed, w.Text()) : w;
  }
  if (!missed && !isDummyFolder) {
    if (statFailed) {
      rj->stats.FolderStatFailed++;
    } else {
      rj->stats.RestoredFolder++;
      rj->logger->Debug({"message", "Folder restored successfully", "Folder", path});
    }
  }
  markFolderDone(path, restoreErr || commitFailed || jobAborted(*rj));
  if (missed) {
    rj->stats.RestoreMissed++;
    (void)rj->mLogger->Log(path, std::to_string(size), missed);
  }
}

}  // namespace restore
