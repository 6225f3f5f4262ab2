// The life of a walk: start-up, pre-walk (snapshot, change-list store,
// journal and snapshot states, full or change-list scan), the hand-over to
// the folder walk, the end of the walk, the estimate, and the screener
// operations that answer about the walk.
#include <chrono>
#include <string>

#include "incrementaldb/incrementaldb.h"
#include "logger/panichandler.h"
#include "metaio/handlers.h"
#include "metaio/metaio.h"
#include "screener/internal.h"
#include "types/utils.h"

namespace screener {

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count();
}

// Waits for the group to reach zero; after an abort keeps taking (and
// settling) what is still queued on ch, whose consumers have ended.
template <class T, class Settle>
void drainUntilZero(kit::WaitGroup& wg, const kit::Chan<T>& ch, const kit::Chan<kit::Unit>& abortCh, Settle settle) {
  {
    kit::RecvCase<kit::Unit> zero(wg.Zero());
    kit::RecvCase<kit::Unit> ab(abortCh);
    if (kit::Select(zero, ab) == 0) return;
  }
  for (;;) {
    kit::RecvCase<kit::Unit> zero(wg.Zero());
    kit::RecvCase<T> in(ch);
    if (kit::Select(zero, in) == 0) return;
    if (in.ok) settle(in.value);
  }
}

}  // namespace

void refScreener::dropIncrementalDB(refWalk& w) {
  std::shared_ptr<incrementaldb::spec::IncrementalTree> db;
  {
    std::lock_guard l(incMu);
    db.swap(incrementalDB);
  }
  if (!db) return;
  params.Logger->Debug({"message", "Dropping incremental db", "Fset", fsetName});
  if (auto e = db->Drop()) {
    params.Logger->Error({"message", "Failed to drop incremental DB", "EstimateWalk", w.isEstimateWalk.load(), "Fset",
                          fsetName, "Cause", e});
  }
}

void refScreener::Walk() {
  refWalk* w = walker.get();
  w->startTime.store(nowSeconds());
  if (auto e = w->startBatcher()) {
    abortScreenerWithErr(kit::Wrap(e, "failed to start batcher"));
    return;
  }
  w->walkWg.Add(1);
  if (auto e = w->startThread("screener-start", [w] { w->startWalk(); })) {
    w->walkWg.Done();
    w->isLiveBackupCh.Close();
    abortScreenerWithErr(kit::Wrap(e, "failed to start walk"));
  }
  if (auto e = w->startCompletion([this, w] {
        w->wait();
        w->joinWorkers();
        params.Logger->Info({"message", "Walk complete", "Fset", fsetName});
      })) {
    abortScreenerWithErr(kit::Wrap(e, "failed to start walk completion"));
  }
}

kit::Error refWalk::validateWalkerInstance() {
  const auto wt = screener->walkType;
  if (wt == types::WalkType::IDWalk && !fileIDHandler) {
    return kit::New("fileIDHandler needs to be initialized for WalkType - IDWalk");
  }
  if (wt != types::WalkType::PathWalk && wt != types::WalkType::IDWalk) {
    return kit::New("invalid walk type '" + std::to_string(static_cast<int>(wt)) + "' found");
  }
  if (!isEstimateWalk.load() && !screener->conflictChecker) return kit::New("conflict checker cannot be nil");
  return nullptr;
}

void refWalk::startWalk() {
  struct end {
    kit::WaitGroup& wg;
    ~end() { wg.Done(); }
  } lowerOnExit{walkWg};
  if (aborted()) {
    logger->Info({"message", "Received abort before starting walk", "Fset", fsetName()});
    isLiveBackupCh.Close();
    return;
  }
  if (fset->IsDeleted()) {
    isLiveBackupCh.Close();
    handleDeleteFset();
    return;
  }
  if (auto e = validateWalkerInstance()) {
    isLiveBackupCh.Close();
    screener->setErr(kit::Wrap(e, "failed to verify walker instance, aborting backup"));
    abort();
    return;
  }
  struct closeLive {
    kit::Chan<bool>& ch;
    ~closeLive() { ch.Close(); }
  } closeOnExit{isLiveBackupCh};
  if (aborted()) {
    logger->Info({"message", "Received abort before prewalk processing", "Fset", fsetName()});
    return;
  }
  auto scan = doPreWalkAndGetScanType();
  if (!scan.ok()) {
    screener->abortScreenerWithErr(scan.error());
    return;
  }
  if (aborted()) {
    logger->Info({"message", "received abort before starting scanning", "Fset", fsetName()});
    return;
  }
  if (auto e = spawnWorkers()) {
    screener->abortScreenerWithErr(kit::Wrap(e, "failed to start scan workers"));
    return;
  }
  logger->Info({"message", "Starting inFlight and failed items processing", "EstimateWalk", isEstimateWalk.load(),
                "Fset", fsetName()});
  telemetry.ScanType.store(static_cast<uint8_t>(*scan));
  if (auto e = processInFlightAndFailed(*scan)) {
    screener->abortScreenerWithErr(kit::Wrap(e, "failed to process in flight and failed items"));
    return;
  }
  logger->Info({"message", "Completed inFlight and failed items processing", "EstimateWalk", isEstimateWalk.load(),
                "Fset", fsetName()});
  if (aborted()) return;
  if (forceScan && !isEstimateWalk.load()) progressLogger->Log("Enabling force scan for the resync to cache request");
  if (*scan == types::ScanType::Incremental) {
    changeListWalk();
    return;
  }
  folderWalk();
}

bool refWalk::isFullScan() {
  const types::ResyncInfo ri = screener->params.SnapInfo->GetResyncInfo();
  logger->Info({"message", "Resync info", "mode", static_cast<int>(ri.Mode), "stage", static_cast<int>(ri.Stage),
                "cacheResync", ri.CacheResync, "Fset", fsetName()});
  if (forceScan) {
    logger->Info({"message", "Running force scan", "Fset", fsetName()});
    return true;
  }
  if (ri.Mode != lumarc::ResyncMode::ResyncModeOff && ri.Stage != lumarc::ResyncStage::DoneStage) {
    logger->Info({"message", "Full scan required as resync is in progress", "Fset", fsetName()});
    return true;
  }
  if (!fset->IsFullScan() && changeListHandle) return false;
  return true;
}

kit::Result<types::ScanType> refWalk::doPreWalkAndGetScanType() {
  std::lock_guard l(screener->screenerLock);
  if (screener->preWalkDone) {
    logger->Info({"message", "Prewalk is already done for fset", "fset", fsetName(), "isEstimateWalk",
                  isEstimateWalk.load(), "IOPath", fset->Info().IOPath});
    isLiveBackupCh.TrySend(screener->isLiveBackup.load());
    return static_cast<types::ScanType>(screener->scanType.load());
  }
  const bool full = isFullScan();
  types::ScanType scan = full ? types::ScanType::Full : types::ScanType::Incremental;
  if (full) telemetry.ScanType.store(static_cast<uint8_t>(types::ScanType::Full));
  auto converted = preWalkProcessing(full);
  if (!converted.ok()) {
    screener->preWalkDone = true;
    isLiveBackupCh.TrySend(screener->isLiveBackup.load());
    return kit::Wrap(converted.error(), "failed to do pre-walk processing");
  }
  if (*converted) {
    logger->Info({"message", "Converting to full scan as detected in prewalk processing", "Fset", fsetName()});
    scan = types::ScanType::Full;
  }
  screener->scanType.store(static_cast<uint8_t>(scan));
  screener->preWalkDone = true;
  isLiveBackupCh.TrySend(screener->isLiveBackup.load());
  return scan;
}

kit::Error refWalk::updateSnapShotAndIOPath() {
  std::string mountPath;
  if (screener->walkType == types::WalkType::IDWalk) {
    auto m = snapshotHandle->GetSnapShotMountPath();
    if (!m.ok()) {
      logger->Error({"message", "Failed to get snapshot mount path.", "Fset", fsetName(), "Cause", m.error()});
      return m.error();
    }
    mountPath = *m;
    if (auto e = fileIDHandler->SetVolumePath(mountPath)) {
      logger->Error({"message", "Failed to update snapshot mount path in fileIDHandler", "Fset", fsetName(), "Cause", e});
      return e;
    }
  }
  auto io = snapshotHandle->GetIOPath();
  if (!io.ok()) return io.error();
  logger->Info({"message", "Updating IOPath and SnapshotPath on fset", "fset", fsetName(), "IOPath", *io,
                "SnapshotPath", mountPath});
  fset->SetIOPath(*io);
  fset->SetSnapshotPath(mountPath);
  return nullptr;
}

kit::Result<bool> refWalk::preWalkProcessing(bool fullScan) {
  const spec::Params& p = screener->params;
  bool live = true;
  bool converted = false;
  struct onExit {
    refWalk& w;
    bool& live;
    bool& converted;
    bool full;
    ~onExit() {
      w.screener->isLiveBackup.store(live);
      if (full || converted || !w.changeListHandle) w.screener->dropIncrementalDB(w);
    }
  } exitSteps{*this, live, converted, fullScan};

  std::string dbPath;
  if (auto e = incrementaldb::FilePath(p.ConfigDirPath, static_cast<int64_t>(p.JobID), fsetName(), &dbPath)) {
    return kit::Wrap(e, "failed to init incremental db");
  }
  std::shared_ptr<incrementaldb::spec::IncrementalTree> db;
  if (auto e = incrementaldb::New(p.Logger, dbPath, incrementaldb::kDefaultConns, &db)) {
    return kit::Wrap(e, "failed to init incremental db");
  }
  {
    std::lock_guard l(screener->incMu);
    screener->incrementalDB = db;
  }
  types::Fset info = fset->Info();
  kit::Bytes snapState;
  if (snapshotHandle) {
    logger->Info({"message", "Initializing snapshot handler", "EstimateWalk", isEstimateWalk.load(), "Fset", fsetName()});
    if (auto e = snapshotHandle->Init(info, info.GetPrevSnapshotState(), fullScan)) {
      logger->Error({"message", "Failed in snapshot init", "Fset", fsetName(), "fsetSourcepath", info.SourcePath,
                     "liveBackupOnSnapshotError", screener->liveBackupOnSnapshotError, "Cause", e});
      if (!screener->liveBackupOnSnapshotError) return kit::Wrap(e, "failed to init snapshot handler");
    } else {
      live = false;
      auto st = snapshotHandle->GetState();
      if (!st.ok()) return kit::Wrap(st.error(), "failed to get new snapshot state");
      snapState = *st;
      if (snapState.view() != info.GetPrevSnapshotState().view()) {
        if (screener->useChkpoint && screener->chkpoint) {
          if (auto e = screener->chkpoint->ReInit()) return kit::Wrap(e, "failed to reinit checkpoint db");
        }
        if (auto e = db->ReInit()) return kit::Wrap(e, "failed to reinit incremental db");
      }
      if (auto e = updateSnapShotAndIOPath()) {
        if (!screener->liveBackupOnSnapshotError) return kit::Wrap(e, "failed to update snapshot path");
        live = true;
        logger->Error({"message", "Failed to update snapshot path  and ioPath. Continuing with live backup", "Fset",
                       fsetName(), "Cause", e});
      }
    }
  }
  info = fset->Info();
  if (snapshotHandle || !info.GetPrevSnapshotState().empty()) {
    if (auto e = fset->SetSnapState(snapState)) return kit::Wrap(e, "failed to set new snapshot state");
    logger->Info({"message", "Fset snapshot state saved to storage", "Len", snapState.size(), "Fset", fsetName()});
  }
  kit::Bytes journalState;
  if (changeListHandle) {
    logger->Info({"message", "Initializing changelist handler", "EstimateWalk", isEstimateWalk.load(), "Fset",
                  fsetName()});
    auto validator = changeListHandle->Init(info, info.GetPrevJournalState(), fullScan);
    if (!validator.ok()) {
      auto* cl = kit::As<metaio::ChangeListError>(validator.error());
      if (!cl || !cl->IsFullScan()) return kit::Wrap(validator.error(), "failed to init changelist handler");
      logger->Info({"message", "Converting to full scan as dictated by changelist init", "Fset", fsetName(), "Cause",
                    validator.error()});
      progressLogger->Log("Converting to full scan as dictated by changelist init fset: '" + fsetName() + "'.");
      converted = true;
    }
    if (!converted && !fullScan) {
      std::string cookie;
      if (auto e = db->GetResumeCookie(&cookie)) return kit::Wrap(e, "failed to get resume token from incremental db");
      if (!(*validator)->IsCookieValid(kit::Bytes(cookie))) {
        logger->Info({"message", "Droping incremental db due to invalid resume cookie", "EstimateWalk",
                      isEstimateWalk.load(), "Fset", fsetName()});
        if (auto e = db->ReInit()) return kit::Wrap(e, "failed to reinit incremental db");
      }
    }
    auto js = changeListHandle->GetPreWalkJournalState();
    if (!js.ok()) return kit::Wrap(js.error(), "failed to get new journal state");
    journalState = *js;
  }
  if (changeListHandle || !info.GetPrevJournalState().empty()) {
    if (auto e = fset->SetJournalState(journalState)) return kit::Wrap(e, "failed to set new journal state");
    logger->Info({"message", "Fset journal state saved to storage", "Len", journalState.size(), "Fset", fsetName()});
  }
  return converted;
}

void refWalk::wait() {
  walkWg.Wait();  // the start-up task ends at its next wait after an abort
  if (screener->params.SkipEmptyDir) {  // a walk uses one of the two folder queues
    drainUntilZero(dirWg, dirItemCh, abortCh, [&](const spec::ItemPtr&) { dirWg.Done(); });
  } else {
    drainUntilZero(dirWg, dirCh, abortCh, [&](const std::string&) { dirWg.Done(); });
  }
  drainUntilZero(itemWg, itemCh, abortCh, [&](const spec::ItemPtr&) {
    doneWg.Done();
    itemWg.Done();
  });
  dirCh.Close();
  dirItemCh.Close();
  itemCh.Close();
  if (!isEstimateWalk.load()) {
    refScreener* s = screener;
    bool waitEstimate = true;
    {
      kit::RecvCase<kit::Unit> ended(s->estimateEndWg->Zero());
      kit::RecvCase<kit::Unit> ab(abortCh);
      if (kit::Select(ended, ab) == 0) waitEstimate = false;
    }
    if (waitEstimate) {
      std::lock_guard l(s->estimateMu);
      if (!s->estimateStarted && !s->estimateGivenUp) {
        s->estimateGivenUp = true;  // an estimate that never started counts as ended
        waitEstimate = false;
      }
    }
    if (waitEstimate) s->estimateEndWg->Wait();
    s->dropIncrementalDB(*this);
    if (s->chkpoint) {
      logger->Debug({"message", "Dropping checkpoint db", "Fset", fsetName()});
      if (auto e = s->chkpoint->Drop()) {
        logger->Error({"message", "Failed to drop checkpoint DB", "EstimateWalk", false, "Fset", fsetName(), "Cause", e});
      }
      s->chkpoint.reset();
    }
  }
  abort();
}

std::pair<types::ScanStats, kit::Error> refScreener::Estimate() {
  refWalk* e = estimator.get();
  e->isEstimateWalk.store(true);
  if (!params.UseEstimate) return {e->telemetry.Copy(), kit::New("estimation is not expected for the fset")};
  refScreener* owner = e->screener;  // the estimate's own record when the source path changed
  {
    std::lock_guard l(estimateMu);
    if (estimateStarted || estimateGivenUp) return {e->telemetry.Copy(), kit::New("estimate already ended")};
    estimateStarted = true;
  }
  e->startTime.store(nowSeconds());
  e->walkWg.Add(1);
  if (auto err = e->startThread("screener-estimate", [e] { e->startWalk(); })) {
    e->walkWg.Done();
    owner->abortScreenerWithErr(kit::Wrap(err, "failed to start estimate"));
  }
  auto consumer = [this, e] {
    for (;;) {
      e->screener->pauser->EnforceOrAbort("Estimate item consumer loop", e->abortCh);
      auto item = e->itemCh.Recv();
      if (!item) break;
      e->populateTelemetryStats(**item);
      e->doneWg.Done();
      e->itemWg.Done();
    }
    estimateEndWg->Done();
  };
  if (auto err = e->startThread("screener-estcons", consumer)) {
    estimateEndWg->Done();
    owner->abortScreenerWithErr(kit::Wrap(err, "failed to start estimate consumer"));
  }
  e->wait();
  e->joinWorkers();
  e->telemetry.ScanComplete.store(true);
  params.Logger->Info({"message", "Estimation completed", "Fset", fsetName});
  return {e->telemetry.Copy(), owner->GetError()};
}

bool refScreener::IsLiveBackup() {
  auto v = walker->isLiveBackupCh.Recv();
  return v ? *v : true;
}

kit::Result<spec::ItemList> refScreener::GetSelectiveDeletionItems() {
  if (!selectiveDeletionHandler) return spec::ItemList{};
  std::unique_ptr<fset::spec::Iterator> rows;
  if (auto e = smap->ListDir(std::string(types::BaseFsetDirectoryPath), &rows)) {
    return kit::Wrap(e, "failed to list smap");
  }
  struct recordItr : types::RecordIterator {
    fset::spec::Iterator* it;
    kit::Result<types::Record> Get() override {
      std::optional<fset::spec::Entry> row;
      if (auto e = it->Get(&row)) return e;
      if (!row) return kit::New("no more records");
      return types::Record{row->Path};
    }
    void Incr() override { it->Incr(); }
  } itr;
  itr.it = rows.get();
  auto paths = selectiveDeletionHandler->GetFilesForDeletion(itr);
  if (!paths.ok()) return kit::Wrap(paths.error(), "failed to get files for deletion using selective deletion handler");
  spec::ItemList items;
  for (const auto& p : *paths) {
    std::optional<fset::spec::Entry> row;
    if (auto e = smap->GetObjectByPath(p, &row)) return kit::Wrap(e, "failed to get object by path from smap");
    if (!row) continue;
    if (row->Type == types::ObjType::Folder) {
      return kit::New("invalid object type " + std::string(types::String(row->Type)) + " for selective deletion");
    }
    auto item = itemFromRow(*row);
    item->ChType = types::ChType::Deleted;
    auto seq = registerWithConflictChecker(item->RelativePath, conflictchecker::spec::ConflictCheckOperation::FileDelete);
    if (!seq.ok()) return kit::Wrap(seq.error(), "failed to register item with conflict checker");
    item->CCSeqID = *seq;
    walker->populateTelemetryStats(*item);
    items.push_back(item);
  }
  auto out = walker->addInTlog(items);
  if (!out.ok()) return kit::Wrap(out.error(), "failed to add items to tlog");
  walker->doneWg.Add(static_cast<int>(out->size()));
  return *out;
}

}  // namespace screener
