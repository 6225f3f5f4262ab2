#include "backup/fset.h"

#include <algorithm>

#include "errors/errors.h"
#include "fsetlist/spec.h"
#include "kit/thread.h"
#include "logger/panichandler.h"
#include "pauser/pauser.h"
#include "types/msgpack.h"
#include "types/utils.h"

namespace backup {

namespace {

template <class F>
void guarded(logger::Logger* log, F&& f) {
  ostrand::panichandler::PanicHandler(log, std::forward<F>(f));
}

kit::CrashHandler crashLogger(std::shared_ptr<logger::Logger> log) {
  return [log](std::string_view, std::string_view what) {
    if (log) log->Error({"Error", "Crash", "Panic", std::string(what)});
  };
}

lumarc::AttrValue attr(std::string bytes) {
  lumarc::AttrValue v;
  v.AttrBuf = kit::Bytes(std::move(bytes));
  return v;
}

template <class D>
void mergeDist(std::vector<D>& into, const std::vector<D>& from, std::string D::*name) {
  for (const auto& b : from) {
    auto it = std::find_if(into.begin(), into.end(), [&](const D& d) { return d.*name == b.*name; });
    if (it == into.end()) {
      into.push_back(b);
    } else {
      it->Count += b.Count;
      it->Size += b.Size;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// File in progress

void syncInfo::SetFileInProgress(const spec::FileSync& f) {
  fileSyncQueue.TrySend(f);  // a full queue drops it; the last record still tells
  std::unique_lock l(mu);
  lastFileSync = f;
}

spec::FileSync syncInfo::GetFileInProgress() {
  spec::FileSync f;
  bool ok = false;
  if (fileSyncQueue.TryRecv(f, ok) && ok) return f;
  std::shared_lock l(mu);
  return lastFileSync;
}

void syncInfo::DrainFileInProgress() {
  spec::FileSync f;
  bool ok = false;
  while (fileSyncQueue.TryRecv(f, ok) && ok) {
  }
  std::unique_lock l(mu);
  lastFileSync = {};
}

// ---------------------------------------------------------------------------
// Construction

kit::Result<std::shared_ptr<fsetBackup>> newFset(const fsetSettings& s) {
  if (!s.input) return kit::New("fset params cannot be nil");
  if (!s.fset) return kit::New("fset cannot be nil");
  if (!s.screener) return kit::New("screener cannot be nil");
  spec::FsetParams& in = *s.input;
  if (in.DoneQueueCountThreshold == 0) in.DoneQueueCountThreshold = 200;
  if (in.DoneQueueTimeThreshold <= kit::Duration::zero()) in.DoneQueueTimeThreshold = std::chrono::seconds(2);
  if (in.FileWorkerCount == 0) in.FileWorkerCount = 400;
  if (in.FileDeleteWorkerCount == 0) in.FileDeleteWorkerCount = 1024;
  if (in.DoneQueueSize == 0) in.DoneQueueSize = 2000;
  const spec::FeatureParams& fp = in.FeatureParams;
  types::AttrBackupOption opt = fp.AttrBackupOption;
  if (fp.SyncAdditionalAttrs) opt |= types::AttrBackupCksum | types::AttrBackupATime | types::AttrBackupMime;
  if (fp.SyncSourcePath) opt |= types::AttrBackupSourcePath;

  auto build = [&](std::shared_ptr<screener::spec::Screener> scr) {
    auto f = std::make_shared<fsetBackup>();
    f->doneQueueCountThreshold = in.DoneQueueCountThreshold;
    f->doneQueueTimeThreshold = in.DoneQueueTimeThreshold;
    f->statBeforeUpload = fp.StatBeforeUpload;
    f->fileWorkerCount = in.FileWorkerCount;
    f->fileDeleteWorkerCount = in.FileDeleteWorkerCount;
    f->readHandler = in.ReadHandler;
    f->metaHandler = in.MetaHandle;
    f->smapHandle = s.smapHandle;
    f->hcSyncer = s.hcSyncer;
    f->doneChan = kit::Chan<screener::spec::ItemPtr>(in.DoneQueueSize);
    f->screener = std::move(scr);
    f->smapCookie = s.smapCookie;
    f->fsetList = s.fsetList;
    f->progressLogger = s.progressLogger;
    f->prevMtime = s.fset->GetPrevMtime();
    f->pauser = s.pauser;
    f->logger = s.logger;
    f->fset = s.fset;
    f->info = s.fset->Info();
    f->ctx = in.Ctx;
    f->lu = s.lu;
    f->fileInProcess = std::make_shared<syncInfo>();
    f->attrBackupOption = opt;
    f->fileReaderConfigHandler = s.fileReaderConfigHandler;
    f->cTimeInSec = fp.CTimeInSec;
    f->overrideSyncMethodTo8M = fp.OverrideSyncMethodTo8M;
    f->forceDeleteOnSourcePathChange = fp.ForceDeleteOnSourcePathChange;
    f->hcConfigDir = s.hcConfigDir;
    f->hcacheType = s.hcacheType;
    f->logFileStatAndMetadata = fp.LogFileStatAndMetadata;
    f->snapInfo = s.snapInfo;
    f->csetConfig.maxSmallAttrSize = s.maxSmallAttrSize;
    return f;
  };
  auto run = build(s.screener);
  if (s.forceDeleteScreener) {
    run->fsetDeletor = build(s.forceDeleteScreener);
    run->fsetDeletor->isDeletor = true;
  }
  return run;
}

// ---------------------------------------------------------------------------
// The run

bool fsetBackup::isAborted() const {
  kit::Unit u;
  bool ok = true;
  return abortCh.TryRecv(u, ok) && !ok;
}

bool fsetBackup::isDeletion() { return isDeletor || fset->IsDeleted(); }

void fsetBackup::enforce(const std::string& stage) const {
  if (!pauser) return;
  // The job's own gate also lets an aborted run through while paused.
  if (auto* p = dynamic_cast<pauser::pauser*>(pauser.get())) {
    p->EnforceOrAbort(stage, abortCh);
    return;
  }
  pauser->Enforce(stage);
}

kit::Error fsetBackup::StartBackup() {
  kit::Error out;
  guarded(logger.get(), [&] {
    if (fset->HasSourcePathChanged() && forceDeleteOnSourcePathChange && fsetDeletor) {
      logger->Info({"message", "Force deleting the fset before backup", "Fset", info.Name});
      if (kit::Error e = updateContentRule(true)) {
        out = kit::Wrap(e, "failed to update content rule before deletion for fset " + info.DestPath);
        return;
      }
      if (kit::Error e = fsetDeletor->startBackup()) {
        out = kit::Wrap(e, "error in fset delete during force deletion");
        return;
      }
      logger->Info({"message", "Force deletion of the fset done, starting backup", "Fset", info.Name});
      if (kit::Error e = updateContentRule(false)) {
        out = kit::Wrap(e, "failed to update content rule before backup for fset " + info.DestPath);
        return;
      }
    }
    out = startBackup();
  });
  return out;
}

kit::Error fsetBackup::startBackup() {
  if (!lu) return kit::New("data pipeline object can't be nil");
  const std::string& name = info.Name;

  // The first window check runs here, so an expired window stops the run
  // before the walk hands out anything.
  kit::Chan<kit::Unit> stopWindow(0);
  kit::Thread watcher;
  if (lu->GetState().WindowExpired) {
    handleWindowExpiry();
  } else {
    auto t = kit::Thread::Start([this, stopWindow] { abortOnWindowExpired(stopWindow); },
                                kit::ThreadOptions::Named("fset-window"));
    if (!t.ok()) return t.error();
    watcher = std::move(*t);
  }

  screener->Walk();

  auto uploads = std::make_shared<itemCollection>(fileWorkerCount);
  auto deletes = std::make_shared<itemCollection>(fileDeleteWorkerCount);
  auto uploadPool = engine::NewEngine(uploads, fileWorkerCount, crashLogger(logger));
  auto deletePool = engine::NewEngine(deletes, fileDeleteWorkerCount, crashLogger(logger));
  logger->Info({"message", "Starting backup engine", "Fset", name});
  uploadPool->Start(ctx);
  deletePool->Start(ctx);

  itemsDoneWg.Add(1);
  auto ack = kit::Thread::Start([this] { itemsDoneWorker(); }, kit::ThreadOptions::Named("fset-done"));
  if (!ack.ok()) {
    // Without the acknowledgement worker nothing may be queued: drain and stop.
    itemsDoneWg.Done();
    setBackupError(ack.error());
    abort();
  }

  bool live = screener->IsLiveBackup();
  isLiveBackup.store(live);
  if (!live) statBeforeUpload = false;
  if (progressLogger) progressLogger->Log("Starting data upload for fset: '" + name + "'.");

  while (ack.ok()) {
    enforce("StartBackup main loop");
    screener::spec::ItemList batch = screener->NextBatch();
    if (batch.empty()) break;
    for (auto& it : batch) {
      auto u = std::make_shared<uploadItem>(
          shuttleItem{utils::CleanPath(info.DestPath + "/" + it->RelativePath), it}, this);
      (it->ChType == types::ChType::Deleted ? deletes : uploads)->itemsCh.Send(std::move(u));
    }
  }

  logger->Info({"message", "Scanning completed", "Fset", name});
  logger->Info({"message", "Waiting for files to get uploaded", "Fset", name});
  uploads->Close();
  (void)uploadPool->Wait();

  if (backupError()) {
    logger->Info({"message", "Skipping selective deletion as backup has failed"});
  } else if (ack.ok()) {
    auto sel = screener->GetSelectiveDeletionItems();
    if (!sel.ok()) {
      logger->Error({"message", "Failed to get selective deletion items", "Fset", name, "Error", sel.error().Text()});
      setBackupError(kit::Wrap(sel.error(), "failed to get selective deletion items"));
    } else {
      for (auto& it : *sel) {
        auto u = std::make_shared<uploadItem>(
            shuttleItem{utils::CleanPath(info.DestPath + "/" + it->RelativePath), it}, this);
        deletes->itemsCh.Send(std::move(u));
      }
    }
  }
  deletes->Close();
  (void)deletePool->Wait();

  doneChan.Close();
  itemsDoneWg.Wait();
  if (ack.ok()) ack->Join();

  logger->Info({"message", "Finished data upload", "Fset", name});
  if (progressLogger) progressLogger->Log("Finished data upload for fset: '" + name + "'.");
  fileInProcess->DrainFileInProgress();

  stopWindow.Close();
  if (watcher.Joinable()) watcher.Join();

  if (kit::Error e = backupError()) return kit::Wrap(e, "error in ostrand");
  if (kit::Error e = screener->GetError()) return kit::Wrap(e, "error from screener");
  if (kit::Error e = commit()) return e;
  return screener->Close();
}

void fsetBackup::itemsDoneWorker() {
  guarded(logger.get(), [&] {
    screener::spec::ItemList list;
    list.reserve(doneQueueCountThreshold);
    auto flush = [&] {
      if (list.empty()) return;
      if (kit::Error e = screener->DoneBatch(list)) handleDoneErr(e);
      list.clear();
    };
    kit::Timer timer(doneQueueTimeThreshold);
    auto restart = [&] {
      timer.Stop();
      kit::Time stale;
      bool ok = false;
      timer.C().TryRecv(stale, ok);  // a tick that raced the item must not end the next wait early
      timer.Reset(doneQueueTimeThreshold);
    };
    for (;;) {
      kit::RecvCase<screener::spec::ItemPtr> item(doneChan);
      kit::RecvCase<kit::Time> tick(timer.C());
      if (kit::Select(item, tick) == 0) {
        if (!item.ok) break;
        list.push_back(std::move(item.value));
        if (list.size() >= doneQueueCountThreshold) flush();
      } else {
        flush();
        enforce("itemsDoneWorker");
      }
      restart();
    }
    flush();
    logger->Info({"message", "Exiting items done worker", "Fset", info.Name});
  });
  itemsDoneWg.Done();
}

void fsetBackup::handleDoneErr(const kit::Error& e) {
  setBackupError(kit::Wrap(e, "failed to done items batch"));
  logger->Error({"message", "Failed to done items batch", "Fset", info.Name, "Error", e.Text()});
  abort();
}

void fsetBackup::setBackupError(const kit::Error& e) {
  if (!e) return;
  std::lock_guard l(errMu);
  if (err) return;
  logger->Info({"message", "Setting error to fsetBackup", "Fset", info.Name, "Error", e.Text()});
  err = e;
}

kit::Error fsetBackup::backupError() {
  std::lock_guard l(errMu);
  return err;
}

void fsetBackup::abort() {
  once.Do([this] {
    logger->Info({"message", "Aborting ostrand and screener", "Fset", info.Name});
    if (fsetDeletor) {
      deletorAbortOnce.Do([this] {
        logger->Info({"message", "Aborting fsetDeletor"});
        // The signal goes first: an item the screener's abort wakes from its
        // conflict wait must already see the job aborted.
        fsetDeletor->abortCh.Close();
        fsetDeletor->screener->Abort();
      });
    }
    abortCh.Close();
    screener->Abort();
    logger->Info({"message", "Aborting data pipeline"});
    if (kit::Error e = lu->Abort()) {
      logger->Error({"Error", "Error from data pipeline abort", "Fset", info.Name, "Cause", e.Text()});
    } else {
      logger->Info({"message", "Aborted data pipeline successfully", "Fset", info.Name});
    }
  });
}

void fsetBackup::updateFileInProcess(const screener::spec::Item& it) {
  if (it.ObjType != types::ObjType::RegularFile) return;
  fileInProcess->SetFileInProgress(
      {utils::CleanPath(info.SourcePath + "/" + it.RelativePath), it.ChType == types::ChType::Deleted});
}

// ---------------------------------------------------------------------------
// Backup window

void fsetBackup::abortOnWindowExpired(kit::Chan<kit::Unit> stop) {
  guarded(logger.get(), [&] {
    kit::Ticker ticker(WindowExpirySleepDuration);
    for (;;) {
      kit::RecvCase<kit::Time> tick(ticker.C());
      kit::RecvCase<kit::Unit> stopped(stop);
      if (kit::Select(tick, stopped) == 1) break;
      if (lu->GetState().WindowExpired) {
        handleWindowExpiry();
        break;
      }
    }
    ticker.Stop();
  });
}

void fsetBackup::handleWindowExpiry() {
  setBackupError(kit::Make<errors::Error>(kit::New("backup window expired"), lumarc::ErrBackupWindowExpired, true));
  logger->Error({"message", "Backup window expired", "Fset", info.Name});
  abort();
}

// ---------------------------------------------------------------------------
// Statistics and estimates

types::ScanStats accumulateScanStats(const types::ScanStats& a, const types::ScanStats& b) {
  types::ScanStats r = a;  // scan type, rate and the special-set flag are the main run's
  r.ScanComplete = a.ScanComplete && b.ScanComplete;
  r.SnapshotSuccess = a.SnapshotSuccess && b.SnapshotSuccess;
  mergeDist(r.FolderDistByAge, b.FolderDistByAge, &types::AgeDist::AgeStr);
  mergeDist(r.FileDistByAge, b.FileDistByAge, &types::AgeDist::AgeStr);
  mergeDist(r.FileDistBySize, b.FileDistBySize, &types::SizeDist::SizeStr);
  mergeDist(r.FileChangedDistByAge, b.FileChangedDistByAge, &types::AgeDist::AgeStr);
  mergeDist(r.FileChangedDistBySize, b.FileChangedDistBySize, &types::SizeDist::SizeStr);
  r.MaxWidth = std::max(a.MaxWidth, b.MaxWidth);
  r.MaxDepth = std::max(a.MaxDepth, b.MaxDepth);
  for (uint64_t types::ScanStats::*f :
       {&types::ScanStats::FolderScanned, &types::ScanStats::FolderAdded, &types::ScanStats::FolderModified,
        &types::ScanStats::FolderStatModified, &types::ScanStats::FolderDeleted, &types::ScanStats::FolderMissed,
        &types::ScanStats::FolderSkipped, &types::ScanStats::FolderUnchanged, &types::ScanStats::FolderIneligible,
        &types::ScanStats::EmptyFolders, &types::ScanStats::AddedEmptyFolders,
        &types::ScanStats::ModifiedEmptyFolders, &types::ScanStats::StatModifiedEmptyFolders,
        &types::ScanStats::FileScanned, &types::ScanStats::FileAdded, &types::ScanStats::FileModified,
        &types::ScanStats::FileStatModified, &types::ScanStats::FileDeleted, &types::ScanStats::FileMissed,
        &types::ScanStats::FileSkipped, &types::ScanStats::FileUnchanged, &types::ScanStats::UploadFailedCount,
        &types::ScanStats::FileIneligible, &types::ScanStats::FileUnknown, &types::ScanStats::ReparsePointSkipped,
        &types::ScanStats::SpecialFilesSkipped, &types::ScanStats::InvalidEncodingSkipped,
        &types::ScanStats::LargeFileSkipped, &types::ScanStats::SpecialFileAdded,
        &types::ScanStats::SpecialFileModified, &types::ScanStats::SpecialFileDeleted,
        &types::ScanStats::SpecialFileMissed, &types::ScanStats::SpecialFileUnchanged,
        &types::ScanStats::FilesSynced, &types::ScanStats::FoldersSynced, &types::ScanStats::SpecialFilesSynced,
        &types::ScanStats::DataScan, &types::ScanStats::DataUnchanged, &types::ScanStats::DataDeleted,
        &types::ScanStats::FileModifiedPrevSize}) {
    r.*f = a.*f + b.*f;
  }
  r.ScanDuration = a.ScanDuration + b.ScanDuration;
  return r;
}

kit::Result<spec::FsetBackupStats> fsetBackup::GetStats() {
  if (!lu) return kit::New("data pipeline object can't be nil");
  spec::FsetBackupStats out;
  out.ScanStats = screener->GetStats();
  if (fsetDeletor) out.ScanStats = accumulateScanStats(out.ScanStats, fsetDeletor->screener->GetStats());
  lumarc::BackupStats s = lu->GetStats();
  spec::LumarcBackupStats& l = out.LumarcBackupStats;
  l.NumQNApiNetworkRetries = s.NumQNApiNetworkRetries;
  l.QNApiNetworkRetryDuration = s.QNApiNetworkRetryDuration;
  l.NumS3ApiNetworkRetries = s.NumS3ApiNetworkRetries;
  l.S3ApiNetworkRetryDuration = s.S3ApiNetworkRetryDuration;
  l.DataTransferred = s.DataTransferred;
  l.DataTransferredKW = s.DataTransferredKW;
  l.SrcDataTransferredToCloud = s.SrcDataTransferredToCloud;
  l.SrcDataTransferredToKW = s.SrcDataTransferredToKW;
  l.HcacheDeduped = s.HcacheDeduped;
  l.ProbeDeduped = s.ProbeDeduped;
  l.FailedBlocksOnCloud = s.FailedBlocksOnCloud;
  l.FailedBlocksOnKW = s.FailedBlocksOnKW;
  l.FailedBlocksOnQuennar = s.FailedBlocksOnQuennar;
  l.QNBytesTransferedInbound = s.QNBytesTransferedInbound;
  l.S3BytesTransferedInbound = s.S3BytesTransferedInbound;
  l.KWBytesTransferedInbound = s.KWBytesTransferedInbound;
  l.QNBytesTransferedOutbound = s.QNBytesTransferedOutbound;
  l.S3BytesTransferedOutbound = s.S3BytesTransferedOutbound;
  l.KWBytesTransferedOutbound = s.KWBytesTransferedOutbound;
  l.InUseNWInterfaceStats = s.InUseNWInterfacestats;
  l.HcRebuildBlockBMapsWriteElapsed = s.HcRebuildBlockBMapsWriteElapsed;
  l.HcRebuildBlobBMapsWriteElapsed = s.HcRebuildBlobBMapsWriteElapsed;
  l.HcRebuildFetchElapsed = s.HcRebuildFetchElapsed;
  l.HcRebuildFetchCount = s.HcRebuildFetchCount;
  l.HcRebuildObjectsReceived = s.HcRebuildObjectsReceived;
  l.HcRebuildBMapsReceived = s.HcRebuildBMapsReceived;
  l.HcRebuildBlockBMapsWritten = s.HcRebuildBlockBMapsWritten;
  l.HcRebuildBlobBMapsWritten = s.HcRebuildBlobBMapsWritten;
  l.SmapRebuildObjectsWritten = s.SmapRebuildObjectsWritten;
  l.SmapRebuildObjectsSent = s.SmapRebuildObjectsSent;
  l.CheckpointWriteElapsed = s.CheckpointDiskWriteElapsed;
  int64_t rt = readTime.load();
  uint64_t dr = dataRead.load();
  int64_t secs = rt / 1000000000;
  out.DiskRate = dr / static_cast<uint64_t>(secs > 0 ? secs : 1);
  out.DataRead = dr;
  out.ReadTime = rt;
  out.FileInProcess = fileInProcess->GetFileInProgress();
  out.IsFsetModified = fset->IsModified();
  return out;
}

kit::Result<types::ScanStats> fsetBackup::Estimate() {
  kit::Result<types::ScanStats> out = types::ScanStats{};
  guarded(logger.get(), [&] {
    types::ScanStats del;
    if (fsetDeletor) {
      auto [st, e] = fsetDeletor->screener->Estimate();
      if (e) {
        out = e;
        return;
      }
      del = std::move(st);
    }
    auto [st, e] = screener->Estimate();
    if (e) {
      out = e;
      return;
    }
    out = fsetDeletor ? accumulateScanStats(st, del) : st;
  });
  return out;
}

bool fsetBackup::IsFullScan() {
  types::ResyncInfo r = snapInfo ? snapInfo->GetResyncInfo() : types::ResyncInfo{};
  if (r.Mode != lumarc::ResyncMode::ResyncModeOff && r.Stage != lumarc::ResyncStage::DoneStage) return true;
  return fset->IsFullScan();
}

// ---------------------------------------------------------------------------
// Set commit and folder attributes

kit::Error fsetBackup::commit() {
  if (isAborted()) return kit::New("backup job abort detected in fset commit");
  const std::string& name = info.Name;
  if (!isDeletion()) {
    auto rule = msgpack::Marshal(fsetlist::spec::ContentRule{info.SourcePath, info.BackupContents, false});
    if (!rule.ok()) return kit::Wrap(rule.error(), "failed to marshal fset list attr");
    lumarc::AttrMap attrs;
    attrs[fsetlist::spec::kRuleAttr] = attr(*rule);
    attrs[fsetlist::spec::kRuleVersionAttr] = attr(std::string(1, static_cast<char>(fsetlist::spec::kContentRuleVersion)));
    attrs[fsetlist::spec::kNameAttr] = attr(name);
    attrs[fsetlist::spec::kCookieAttr] = attr("");
    auto states = screener->GetJournalAndSnapState();
    if (!states.ok()) return kit::Wrap(states.error(), "failed to get final journal and snapshot state");
    if (!states->JournalState.empty()) {
      logger->Info({"message", "Setting final journal state on storage", "Fset", name});
      attrs[fsetlist::spec::kJournalAttr] = attr(states->JournalState.str());
    }
    if (!states->SnapState.empty()) {
      logger->Info({"message", "Setting final snaphot state on storage", "Fset", name});
      attrs[fsetlist::spec::kSnapshotAttr] = attr(states->SnapState.str());
    }
    if (!info.WorkloadCustomAttrs.empty()) attrs["r"] = attr(info.WorkloadCustomAttrs.str());

    if (!readHandler) return kit::New("failed to prepare fset dir: no read handler");
    dataio::BackupObjParams op;
    op.RelPath = std::string(types::BaseFsetDirectoryPath);
    op.ObjType = types::ObjType::Folder;
    auto dir = readHandler->Prepare(op);
    if (!dir.ok()) return kit::Wrap(dir.error(), "failed to prepare fset dir");
    kit::Error out;
    {
      auto st = (*dir)->GetStat();
      if (!st.ok()) {
        out = kit::Wrap(st.error(), "failed to get stat of fset dir");
      } else {
        lumarc::FileStat fs;
        fs.Mtime = st->Mtime;
        fs.PrevMtime = prevMtime;
        if (kit::Error e = lu->CreateFolderV2(info.DestPath, fs, attrs, true)) {
          out = errors::TranslateLuErr(e);
        } else {
          fsetlist::spec::FsetAttr rec;
          rec.Name = name;
          rec.DestPath = info.DestPath;
          rec.BkpContentVer = fsetlist::spec::kContentRuleVersion;
          rec.BkpContent = kit::Bytes(*rule);
          rec.JournalState = states->JournalState;
          rec.SnapshotState = states->SnapState;
          rec.Cookie = kit::Bytes::Empty();
          if (kit::Error e = fsetList->UpdateOrInsert(rec)) {
            out = kit::Wrap(e, "failed to update entry in fset list db for fset " + info.DestPath);
          }
        }
      }
    }
    if (kit::Error e = (*dir)->Commit(out)) {
      logger->Error({"message", "Failed to commit fset dir", "Fset", name, "Error", e.Text()});
    }
    return out;
  }

  types::ScanStats st = screener->GetStats();
  bool forced = isDeletor || (fset->HasSourcePathChanged() && forceDeleteOnSourcePathChange);
  if (st.FileMissed == 0 && st.FolderMissed == 0 && st.SpecialFileMissed == 0) {
    if (kit::Error e = fsetList->Delete(info.DestPath)) {
      return kit::Wrap(e, "failed to delete entry from fset list db for fset " + info.DestPath);
    }
    if (forced) {
      if (kit::Error e = smapHandle->ReInit()) {
        logger->Error({"message", "Failed to reinit smap db for deleted fset", "Fset", name, "Error", e.Text()});
        return kit::Wrap(e, "failed to reinit smap db for fset " + name);
      }
    } else if (kit::Error e = smapHandle->Drop()) {
      logger->Error({"message", "Failed to delete smap db for deleted fset", "Fset", name, "Error", e.Text()});
    }
    return nullptr;
  }
  logger->Error({"message", "Failed to delete all files, not deleting the fset entry from fset list", "Fset", name,
                 "FileMissed", st.FileMissed, "FolderMissed", st.FolderMissed, "SpecialFileMissed",
                 st.SpecialFileMissed});
  if (forced) return kit::New("failed to delete all files in the fset");
  return nullptr;
}

kit::Error fsetBackup::updateContentRule(bool skipSourceDetailsUpdate) {
  std::string source = info.SourcePath;
  types::ContentRule rule = info.BackupContents;
  if (skipSourceDetailsUpdate) {
    logger->Info({"message", "Skipping the update of source path and backup content when updating the content rule",
                  "Fset", info.Name});
    source = info.GetPrevSourcePath();
    rule = info.GetPrevBackupContents();
  }
  auto bytes = msgpack::Marshal(fsetlist::spec::ContentRule{source, rule, true});
  if (!bytes.ok()) return kit::Wrap(bytes.error(), "failed to marshal content rule attr");
  lumarc::AttrMap attrs;
  attrs[fsetlist::spec::kNameAttr] = attr(info.Name);
  attrs[fsetlist::spec::kRuleAttr] = attr(*bytes);
  attrs[fsetlist::spec::kRuleVersionAttr] = attr(std::string(1, static_cast<char>(fsetlist::spec::kContentRuleVersion)));
  if (!skipSourceDetailsUpdate) {
    if (!info.WorkloadCustomAttrs.empty()) attrs["r"] = attr(info.WorkloadCustomAttrs.str());
    if (info.Type != 0) attrs["FsetType"] = attr(std::string(1, static_cast<char>(info.Type)));
  }
  lumarc::FileStat fs;
  fs.Mtime = prevMtime;
  fs.PrevMtime = prevMtime;
  if (kit::Error e = lu->CreateFolderV2(info.DestPath, fs, attrs, true)) {
    logger->Error({"message", "Error from createFolderV2 of fsetDir", "Fset", info.Name, "DestPath", info.DestPath,
                   "Error", e.Text()});
    return errors::TranslateLuErr(e);
  }
  fsetlist::spec::FsetAttr rec;
  rec.Name = info.Name;
  rec.DestPath = info.DestPath;
  rec.BkpContentVer = fsetlist::spec::kContentRuleVersion;
  rec.BkpContent = kit::Bytes(*bytes);
  if (kit::Error e = fsetList->UpdateOrInsert(rec)) {
    return kit::Wrap(e, "failed to update/insert entry in fset list db for fset " + info.DestPath);
  }
  return nullptr;
}

}  // namespace backup
