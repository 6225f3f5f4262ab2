// The job's sets and its control: InitFsets builds one run per reconciled
// set; the shell's REST tasks pause, resume, abort, commit, end and read
// statistics while the job task runs the sets.
#include <algorithm>
#include <set>
#include <sstream>

#include "backup/backup.h"
#include "backup/fset.h"
#include "conflictchecker/adapter.h"
#include "errors/errors.h"
#include "fsetlist/fsetlist.h"
#include "screener/screener.h"
#include "types/utils.h"
#include "utils/utils.h"

namespace backup {
namespace {

std::string joinMessages(const std::vector<std::string>& msgs) {
  std::string out;
  for (size_t i = 0; i < msgs.size(); ++i) out += (i ? ",\n" : "") + msgs[i];
  return out;
}

// The shared file error codes a screener may be told to skip.
constexpr int64_t kFirstFileErrorCode = 300000;  // EFSInternal
constexpr int64_t kLastFileErrorCode = 300013;   // EInvalidEncoding

const char* yes(bool b) { return b ? "true" : "false"; }

std::string dur(kit::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

bool closed(const kit::Chan<bool>& ch) {
  bool v = false, ok = false;
  return ch.TryRecv(v, ok) && !ok;
}

}  // namespace

kit::Error validateFsetParams(const spec::FsetParams* p) {
  if (!p) return kit::New("fset params can't be nil");
  std::vector<std::string> msgs;
  const spec::FeatureParams& f = p->FeatureParams;
  if (!p->FsetInfo) msgs.push_back("FsetInfo: can't be nil");
  // A context always exists here (the default is the background one).
  if (!p->ReadHandler) msgs.push_back("ReadHandler: can't be nil");
  if (f.ForceResyncHandle && !p->ChangeListHandle) msgs.push_back("For force resync ChangeListHandle: can't be nil");
  if (f.SyncAdditionalAttrs && !f.MimeDetector) msgs.push_back("To sync additional attrs, MimeDetector: can't be nil");
  if (f.SkipEmptyDir && f.UsePagedSourceListing) {
    msgs.push_back("SkipEmptyDir and UsePagedSourceListing can't be set together");
  }
  if (p->Screener && f.ForceDeleteOnSourcePathChange) {
    msgs.push_back("ForceDeleteOnSourcePathChange can't be set when Screener is passed");
  }
  for (int64_t code : f.SkipScreenerLookupErrors) {
    if (code < kFirstFileErrorCode || code > kLastFileErrorCode) {
      msgs.push_back("SkipScreenerLookupErrors: " + std::to_string(code) + " is not a valid error code");
    }
  }
  if (msgs.empty()) return nullptr;
  return kit::New("invalid fset param arguments:\n" + joinMessages(msgs));
}

kit::Error validateFset(const types::Fset* f) {
  if (!f) return kit::New("fset can't be nil");
  std::vector<std::string> msgs;
  for (auto [name, value] : {std::pair<const char*, const std::string*>{"Name", &f->Name},
                             {"SourcePath", &f->SourcePath},
                             {"DestPath", &f->DestPath},
                             {"IOPath", &f->IOPath}}) {
    if (value->empty()) msgs.push_back(std::string(name) + ": can't be empty: Required error");
  }
  if (!msgs.empty()) return kit::New("invalid fset arguments:\n" + joinMessages(msgs));
  const std::string& d = f->DestPath;
  bool ok = d.size() > 1 && d[0] == '/' && d.find('/', 1) == std::string::npos && d.find('\\') == std::string::npos;
  if (!ok) return kit::New("invalid fset destpath '" + d + "'");
  return nullptr;
}

kit::Error validateAndSanitizeFsetList(const std::vector<std::shared_ptr<types::Fset>>& fsets) {
  std::set<std::string> names, dests;
  for (const auto& f : fsets) {
    if (kit::Error e = validateFset(f.get())) return e;
    if (!names.insert(f->Name).second) return kit::New("duplicate fset name '" + f->Name + "' found");
    if (!dests.insert(f->DestPath).second) return kit::New("duplicate fset destpath '" + f->DestPath + "' found");
    f->DestPath = utils::CleanPath(f->DestPath);
    if (!f->SourcePath.empty()) f->SourcePath = utils::CleanPath(f->SourcePath);
    if (!f->IOPath.empty()) f->IOPath = utils::CleanPath(f->IOPath);
  }
  return nullptr;
}

const spec::FsetParams* getFsetParamForCache(const std::vector<std::shared_ptr<types::FsetEntry>>& entries,
                                             const std::map<std::string, spec::FsetParams>& params) {
  const spec::FsetParams* chosen = nullptr;
  for (const auto& e : entries) {
    auto it = params.find(e->Info().DestPath);
    if (it == params.end()) continue;
    const spec::FsetParams& p = it->second;
    const spec::FeatureParams& f = p.FeatureParams;
    if (!p.ChangeListHandle || !(f.ProcessParent || f.SkipEmptyDir)) continue;
    if (f.UseEstimate) return &p;
    chosen = &p;
  }
  return chosen;
}

uint32_t dirLookupCacheSize(const spec::FsetParams& p) {
  // Unsigned 32-bit on purpose: the stored sizing wraps the same way.
  uint32_t n = p.FileWorkerCount + p.FileDeleteWorkerCount + 2u * p.DoneQueueCountThreshold + p.DoneQueueSize +
               3u * p.ScanWorkersCount + 12u * p.BatchSize + 1500u;
  return std::max<uint32_t>(n, 65536u);
}

void accumulateStats(spec::CumulativeBackupStats& total, types::ScanStats& scanTotal,
                     const spec::FsetBackupStats& s) {
  // The scan part adds up exactly as a set's two runs do.
  scanTotal = accumulateScanStats(scanTotal, s.ScanStats);
  total.DataRead += s.DataRead;
  if (s.ScanStats.IsSpecialFset) {
    ++total.SpecialFsetCount;
  } else {
    ++total.RegularFsetCount;
  }
}

// ---------------------------------------------------------------------------

std::shared_ptr<lumarc::BackupOp> backupJob::session() { return ended ? nullptr : lu; }

std::vector<std::shared_ptr<fsetBackup>> backupJob::runs() {
  std::lock_guard g(fsetsMu);
  std::vector<std::shared_ptr<fsetBackup>> out;
  for (auto& [_, f] : fsetsObjMap) out.push_back(f);
  return out;
}

void backupJob::printFsetParams(const std::map<std::string, spec::FsetParams>& params) {
  logger->Info({"message", "Fset params received", "ReceivedFsetsCount", static_cast<uint64_t>(params.size())});
  for (const auto& [dest, p] : params) {
    std::ostringstream info, feat;
    if (p.FsetInfo) {
      info << "{Name:" << p.FsetInfo->Name << " SourcePath:" << p.FsetInfo->SourcePath
           << " DestPath:" << p.FsetInfo->DestPath << " IOPath:" << p.FsetInfo->IOPath
           << " IsIgnorable:" << yes(p.FsetInfo->IsIgnorable) << " Type:" << static_cast<int>(p.FsetInfo->Type) << "}";
    }
    const spec::FeatureParams& f = p.FeatureParams;
    feat << "{LiveBackupOnSnapshotError:" << yes(f.LiveBackupOnSnapshotError) << " SupportEncrypted:"
         << yes(f.SupportEncrypted) << " StatBeforeUpload:" << yes(f.StatBeforeUpload) << " SkipLargeFiles:"
         << yes(f.SkipLargeFiles) << " AttrBackupOption:" << f.AttrBackupOption << " SyncAdditionalAttrs:"
         << yes(f.SyncAdditionalAttrs) << " SyncSourcePath:" << yes(f.SyncSourcePath) << " LargeFileSize:"
         << f.LargeFileSize << " BackupSpecialFiles:" << static_cast<int>(f.BackupSpecialFiles)
         << " UseEstimate:" << yes(f.UseEstimate) << " SkipEmptyDir:" << yes(f.SkipEmptyDir)
         << " ProcessParent:" << yes(f.ProcessParent) << " ParallelFileReaders:" << f.ParallelFileReaders
         << " CTimeInSec:" << yes(f.CTimeInSec) << " ForceDeleteOnSourcePathChange:"
         << yes(f.ForceDeleteOnSourcePathChange) << " OverrideSyncMethodTo8M:" << yes(f.OverrideSyncMethodTo8M)
         << " LogFileStatAndMetadata:" << yes(f.LogFileStatAndMetadata) << " MaxAllowedPathLength:"
         << f.MaxAllowedPathLength << " UsePagedSourceListing:" << yes(f.UsePagedSourceListing) << "}";
    logger->Info({"DestPath", dest, "FsetInfo", info.str(), "ReadHandler", p.ReadHandler != nullptr, "MLogger",
                  p.MLogger != nullptr, "MetaHandle", p.MetaHandle != nullptr, "ChangeListHandle",
                  p.ChangeListHandle != nullptr, "ISnapshotHandle", p.ISnapshotHandle != nullptr,
                  "IChangeListPathTranslatorHandle", p.IChangeListPathTranslatorHandle != nullptr, "FileIDHandler",
                  p.FileIDHandler != nullptr, "FilterHandle", p.FilterHandle != nullptr, "DoneQueueCountThreshold",
                  static_cast<uint64_t>(p.DoneQueueCountThreshold), "DoneQueueTimeThreshold",
                  dur(p.DoneQueueTimeThreshold), "FileWorkerCount",
                  static_cast<uint64_t>(p.FileWorkerCount), "FileDeleteWorkerCount",
                  static_cast<uint64_t>(p.FileDeleteWorkerCount), "DoneQueueSize",
                  static_cast<uint64_t>(p.DoneQueueSize), "ScanWorkersCount",
                  static_cast<uint64_t>(p.ScanWorkersCount), "SourceLookupWorkerCount",
                  static_cast<uint64_t>(p.SourceLookupWorkerCount), "BatchSize", static_cast<uint64_t>(p.BatchSize),
                  "BatchTime", dur(p.BatchTime), "FeatureParams", feat.str(), "WalkType",
                  static_cast<uint64_t>(p.WalkType)});
  }
}

kit::Result<std::vector<std::shared_ptr<types::FsetEntry>>> backupJob::reconcileFsets(
    const std::vector<std::shared_ptr<types::Fset>>& fsets) {
  std::vector<std::shared_ptr<types::FsetEntry>> out;
  if (fsets.empty()) return out;
  if (!lu) return kit::New("data pipeline object can't be nil");
  if (kit::Error e = validateAndSanitizeFsetList(fsets)) return e;
  if (kit::Error e = fsetList->Reconcile(fsets, lu, &out)) return kit::Wrap(e, "error from fsetlist reconcile");
  return out;
}

kit::Result<std::shared_ptr<screener::spec::Screener>> backupJob::getScreener(
    const std::shared_ptr<fset::spec::Fset>& smap, const std::shared_ptr<types::FsetEntry>& entry,
    spec::FsetParams& p, std::shared_ptr<types::LookupCache> walkerCache,
    std::shared_ptr<types::LookupCache> estimatorCache) {
  auto cc = conflictchecker::New(lu);
  if (!cc.ok()) return kit::Wrap(cc.error(), "error from GetConflictChecker");
  const spec::FeatureParams& f = p.FeatureParams;
  screener::spec::Params sp;
  sp.ScanWorkersCount = p.ScanWorkersCount;
  sp.SourceLookupWorkerCount = p.SourceLookupWorkerCount;
  sp.MetaHandle = p.MetaHandle;
  sp.ChangeListHandle = p.ChangeListHandle;
  sp.ISnapshotHandle = p.ISnapshotHandle;
  sp.IChangeListPathTranslatorHandle = p.IChangeListPathTranslatorHandle;
  sp.FileIDHandler = p.FileIDHandler;
  sp.FilterHandle = p.FilterHandle;
  sp.WalkType = p.WalkType;
  sp.BatchSize = p.BatchSize;
  sp.BatchTime = p.BatchTime;
  sp.SnapInfo = snapInfo;
  sp.MLogger = p.MLogger;
  sp.Logger = logger;
  sp.ProgressLogger = progressLogger;
  sp.Fset = entry;
  sp.Smap = smap;
  sp.ConflictChecker = *cc;
  sp.ConfigDirPath = params->ConfigDirPath;
  sp.JobID = params->JobID;
  sp.FileSyncLogger = params->FileSyncLogger;
  sp.BackupSpecialFiles = f.BackupSpecialFiles;
  sp.LiveBackupOnSnapshotError = f.LiveBackupOnSnapshotError;
  sp.LargeFileSize = f.LargeFileSize;
  sp.SkipLargeFiles = f.SkipLargeFiles;
  sp.SupportEncrypted = f.SupportEncrypted;
  sp.ForceResyncHandle = f.ForceResyncHandle;
  sp.UseEstimate = f.UseEstimate;
  sp.SkipEmptyDir = f.SkipEmptyDir;
  sp.ProcessParent = f.ProcessParent;
  sp.ForceDeleteOnSourcePathChange = f.ForceDeleteOnSourcePathChange;
  sp.SyncAdditionalAttrs = f.SyncAdditionalAttrs;
  sp.MimeDetector = f.MimeDetector;
  sp.SkipScreenerLookupErrors = f.SkipScreenerLookupErrors;
  sp.SkipFileLogger = f.SkipFileLogger;
  sp.SelectiveDeletionHandler = f.SelectiveDeletionHandler;
  sp.MaxAllowedPathLength = f.MaxAllowedPathLength;
  sp.UsePagedSourceListing = f.UsePagedSourceListing;
  sp.WalkerDirLookupCache = std::move(walkerCache);
  sp.EstimatorDirLookupCache = std::move(estimatorCache);
  return screener::getScreenerObj(&sp, false);
}

kit::Result<std::shared_ptr<spec::Fset>> backupJob::newShuttleFset(const spec::ShuttleFsetParams& p) {
  fsetSettings s;
  s.input = p.InputParams;
  s.smapHandle = p.SmapHandle;
  s.screener = p.Screener;
  s.forceDeleteScreener = p.ForceDeleteScreener;
  s.fset = p.Fset;
  s.snapInfo = p.SnapshotInfo;
  s.lu = lu;
  s.fsetList = fsetList;
  s.progressLogger = progressLogger;
  s.pauser = pauser;
  s.logger = logger;
  s.hcSyncer = hcSyncer;
  s.fileReaderConfigHandler = fileReaderConfigHandler;
  s.hcacheType = params->LocalStateParams.HCacheType;
  s.hcConfigDir = params->LocalStateParams.HCacheConfigDir;
  s.maxSmallAttrSize = csetConfig.maxSmallAttrSize;
  types::Fset info = p.Fset->Info();
  std::string cookie;
  if (kit::Error e = fsetList->GetFsetCookie(info.DestPath, &cookie)) {
    return kit::Wrap(e, "failed to get smap cookie for fset " + info.Name);
  }
  s.smapCookie = kit::Bytes(cookie);
  auto run = newFset(s);
  if (!run.ok()) return run.error();
  (*run)->csetConfig = csetConfig;
  std::lock_guard g(fsetsMu);
  fsetsObjMap[info.DestPath] = *run;
  return std::static_pointer_cast<spec::Fset>(*run);
}

kit::Result<std::map<std::string, std::shared_ptr<spec::Fset>>> backupJob::InitFsets(
    std::map<std::string, spec::FsetParams>& request) {
  closeLumarcRead();

  bool useEstimate = false;
  std::vector<std::shared_ptr<types::Fset>> fsets;
  for (auto& [dest, p] : request) {
    if (kit::Error e = validateFsetParams(&p)) return e;
    useEstimate = useEstimate || p.FeatureParams.UseEstimate;
    p.FsetInfo->BackupContents.SkipEmptyFolders = p.FeatureParams.SkipEmptyDir;
    fsets.push_back(p.FsetInfo);
  }
  printFsetParams(request);

  auto reconciled = reconcileFsets(fsets);
  if (!reconciled.ok()) return kit::Wrap(reconciled.error(), "error from reconcileFsets");
  logger->Info({"message", "Done with reconciliation of fsets", "FsetsCount",
                static_cast<uint64_t>(reconciled->size())});

  if (const spec::FsetParams* cp = getFsetParamForCache(*reconciled, request)) {
    uint32_t size = dirLookupCacheSize(*cp);
    if (cp->FeatureParams.UseEstimate) {
      walkerDirLookupCacheRef = utils::NewLookupCache(size / 2);
      estimatorDirLookupCacheRef = utils::NewLookupCache(size / 2);
      size /= 2;
    } else {
      walkerDirLookupCacheRef = utils::NewLookupCache(size);
    }
    logger->Info({"message", "DirLookupCache created", "Capacity", static_cast<uint64_t>(size)});
  }

  std::map<std::string, std::shared_ptr<spec::Fset>> out;
  std::map<std::string, spec::FsetHelper> helpers;
  std::map<std::string, spec::FsetParams> defaults;  // records of sets removed from the request
  for (const auto& entry : *reconciled) {
    types::Fset info = entry->Info();
    spec::FsetParams* p = nullptr;
    if (auto it = request.find(info.DestPath); it != request.end()) {
      p = &it->second;
    } else {
      logger->Info({"message", "Creating default fsetParam for deleted fset", "DestPath", info.DestPath});
      spec::FsetParams& d = defaults[info.DestPath];
      d.FsetInfo = std::make_shared<types::Fset>();
      d.FsetInfo->Name = info.Name;
      d.FsetInfo->SourcePath = info.SourcePath;
      d.FsetInfo->DestPath = info.DestPath;
      d.FsetInfo->IOPath = info.IOPath;
      d.FeatureParams.UseEstimate = useEstimate;
      p = &d;
    }
    const spec::FeatureParams& f = p->FeatureParams;
    std::shared_ptr<types::LookupCache> walkerCache, estimatorCache;
    if (f.ProcessParent || f.SkipEmptyDir) {
      walkerCache = walkerDirLookupCacheRef;
      if (f.UseEstimate) estimatorCache = estimatorDirLookupCacheRef;
    }

    std::shared_ptr<screener::spec::Screener> scr = p->Screener;
    if (!scr) {
      auto s = getScreener(nullptr, entry, *p, walkerCache, estimatorCache);
      if (!s.ok()) return kit::Wrap(s.error(), "error from screener initialization");
      scr = *s;
      screenerBuilt = true;
    }
    auto smap = scr->GetSmapHandle();
    if (!smap.ok()) return kit::Wrap(smap.error(), "error from GetSmapHandle");
    if (!*smap) return kit::New("smap handle is nil");

    std::shared_ptr<screener::spec::Screener> deleteScreener;
    if (entry->HasSourcePathChanged() && f.ForceDeleteOnSourcePathChange) {
      std::shared_ptr<types::FsetEntry> delEntry;
      auto infoPtr = std::make_shared<types::Fset>(info);
      if (kit::Error e = fsetlist::NewFsetEntry(infoPtr, fsetlist::FsetState::Deleted, lu, fsetList, true, &delEntry)) {
        return kit::Wrap(e, "error from fset entry creation for force deletion");
      }
      auto full = std::dynamic_pointer_cast<fset::spec::Fset>(*smap);
      if (!full) return kit::New("failed to get smap handle for force delete screener");
      auto s = getScreener(full, delEntry, *p, walkerCache, estimatorCache);
      if (!s.ok()) return kit::Wrap(s.error(), "error from screener initialization for force deletion");
      deleteScreener = *s;
    }

    spec::ShuttleFsetParams sp{p, *smap, scr, deleteScreener, entry, snapInfo};
    auto run = newShuttleFset(sp);
    if (!run.ok()) return kit::Wrap(run.error(), "error from newFset");
    if (info.IsIgnorable) {
      logger->Info({"message", "Ignoring fset from processing", "Fset", info.Name});
    } else {
      out[info.DestPath] = *run;
    }
    helpers[info.DestPath] = spec::FsetHelper{p->ReadHandler, *smap, !entry->IsAdded() && !(*smap)->IsValid(),
                                              f.ForceDeleteOnSourcePathChange, p->WalkType};
  }

  if (closed(abortCh)) return errors::New(kit::New("backup job aborted during InitFsets"), true);
  if (!screenerBuilt) {
    walkerDirLookupCacheRef.reset();
    estimatorDirLookupCacheRef.reset();
  }
  if (!reconciled->empty()) {
    if (kit::Error e = validateAndRebuildSmap(helpers)) return kit::Wrap(e, "error from validateAndRebuildSmap");
  }
  if (kit::Error e = rebuildHCFiles()) return kit::Wrap(e, "failed to rebuild dirty HCache files from hcSyncer");
  return out;
}

kit::Error backupJob::validateAndRebuildSmap(std::map<std::string, spec::FsetHelper>& helpers) {
  if (kit::Error e = rebuild(helpers)) {
    e = kit::Wrap(e, "failed to rebuild smap");
    return kit::Wrap(e, "failed to rebuild smap");
  } else {
    smapRebuildDone = true;
  }
  for (const auto& run : runs()) {
    if (run->info.IsIgnorable) continue;
    run->fset->SetPrevMtime(run->prevMtime);
    if (run->fset->HasSourcePathChanged() && run->forceDeleteOnSourcePathChange) continue;
    const char* what = run->fset->IsAdded()     ? "Fset addition detected"
                       : run->fset->IsDeleted() ? "Fset deletion detected"
                       : run->fset->IsModified() ? "Fset modification detected"
                                                 : nullptr;
    if (!what) continue;
    if (kit::Error e = run->updateContentRule(false)) return e;
    logger->Info({"message", what, "Fset", run->info.Name});
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Job control.

namespace {

// Resume with the session lock already held (Abort resumes inside its own
// shared hold; taking the shared side twice could wait behind a writer).
void resumeAll(backupJob& j, lumarc::BackupOp& s) {
  j.logger->Info({"message", "Resuming backup job(if its paused)"});
  s.Resume();
  for (auto& r : j.runs()) {
    if (r->screener) r->screener->Resume();
  }
  j.pauser->Resume();
}

}  // namespace

backupJob::~backupJob() { closeLumarcRead(); }

void backupJob::Abort() {
  logger->Info({"message", "Aborting backup job"});
  std::shared_lock g(luMu);
  if (!session()) {
    logger->Info({"message", "Backup job already ended, nothing to abort"});
    return;
  }
  once.Do([this] {
    resumeAll(*this, *lu);
    abortCh.Close();
    auto all = runs();
    if (all.empty()) {
      if (kit::Error e = lu->Abort()) logger->Error({"message", "Failed to abort data pipeline session", "Error", e.Text()});
    }
    for (auto& r : all) r->abort();
  });
}

kit::Error backupJob::CommitV2(int64_t epochTime, int64_t utcOffset,
                               const std::map<std::string, std::string>& eventAttrs,
                               const std::vector<std::string>& tags) {
  std::shared_lock g(luMu);
  auto s = session();
  if (!s) return errors::New(kit::New("data pipeline object for commitv2 can't be nil"), false);
  if (closed(abortCh)) return errors::New(kit::New("backup job abort detected in commitv2"), true);
  if (kit::Error e = fsetList->Sync()) return kit::Wrap(e, "error from fsetlist sync");
  auto r = s->CommitV3(epochTime, utcOffset, tags, eventAttrs);
  if (!r.ok()) {
    kit::Error je = errors::TranslateLuErr(r.error());
    auto* code = kit::As<types::ErrorCode>(je);
    if (code && code->Code() == lumarc::ErrAvoidable) {
      logger->Debug({"message", "Backup committed with v2, SnapInfo could not be fetched"});
      return nullptr;
    }
    return je;
  }
  logger->Info({"message", "Backup committed with v2", "snapID", r->SnapId, "snapName", r->Name});
  return nullptr;
}

kit::Error backupJob::EndAndClose(int8_t sessionState) {
  std::unique_lock g(luMu);
  if (ended) return nullptr;
  closeLumarcRead();
  if (lu) {
    if (kit::Error err = lu->End(sessionState)) {
      logger->Debug({"message", "failed to end data pipeline backup session", "Error", err.Text()});
      return errors::TranslateLuErr(err);
    }
    lu->Close();
  }
  ended = true;
  if (fsetList) fsetList->Close();
  for (auto& r : runs()) {
    if (r->smapHandle) r->smapHandle->Close();
    if (r->screener) {
      if (kit::Error e = r->screener->Clean()) {
        logger->Error({"message", "Failed to clean screener", "Fset", r->info.Name, "Error", e.Text()});
      }
    }
  }
  if (params->LocalStateParams.HCacheType == spec::CloudSQLiteHC) {
    const std::string& dir = params->LocalStateParams.HCacheConfigDir;
    logger->Info({"message", "Removing sqlite hcache files from local machine", "Path", dir});
    if (kit::Error e = utils::RemoveHCacheDir(dir)) {
      logger->Error({"message", "Failed to remove sqlite hcache files from local machine", "Error", e.Text()});
    }
  }
  return nullptr;
}

kit::Result<spec::NetworkAdapterInfo> backupJob::GetDataAdapterInfo() {
  std::shared_lock g(luMu);
  auto s = session();
  if (!s) return errors::New(kit::New("data pipeline object can't be nil"), false);
  lumarc::NetworkAdapterInfo a = s->GetDataAdapterInfo();
  return spec::NetworkAdapterInfo{a.Name, a.IP, a.IsIPv6, a.FriendlyName, a.Description, a.IsWireless,
                                  a.ConnectedWifiSSID};
}

kit::Result<spec::NetworkAdapterInfo> backupJob::GetMetaAdapterInfo() {
  std::shared_lock g(luMu);
  auto s = session();
  if (!s) return errors::New(kit::New("data pipeline object can't be nil"), false);
  lumarc::NetworkAdapterInfo a = s->GetMetaAdapterInfo();
  return spec::NetworkAdapterInfo{a.Name, a.IP, a.IsIPv6, a.FriendlyName, a.Description, a.IsWireless,
                                  a.ConnectedWifiSSID};
}

kit::Result<spec::CumulativeBackupStats> backupJob::GetStats() {
  std::shared_lock g(luMu);
  bool live = session() != nullptr;
  spec::CumulativeBackupStats total;
  types::ScanStats scan = utils::GetEmptyScanTelemetry();
  scan.ScanComplete = true;
  scan.SnapshotSuccess = true;
  int64_t readTime = 0;
  bool any = false;
  for (auto& r : runs()) {
    spec::FsetBackupStats s;
    if (live) {
      auto st = r->GetStats();
      if (!st.ok()) return st.error();
      s = std::move(*st);
      total.LumarcBackupStats = s.LumarcBackupStats;
    } else {
      // After the end the engine's figures are gone; the scan's remain.
      s.ScanStats = r->screener->GetStats();
      if (r->fsetDeletor) s.ScanStats = accumulateScanStats(s.ScanStats, r->fsetDeletor->screener->GetStats());
      s.DataRead = r->dataRead.load();
      s.ReadTime = r->readTime.load();
    }
    any = true;
    accumulateStats(total, scan, s);
    total.FsetScannerStats[r->info.Name] = s.ScanStats;
    readTime += s.ReadTime;
    if (!s.FileInProcess.FileName.empty()) total.FileInProcess = s.FileInProcess;
  }
  (void)any;
  total.ScanComplete = scan.ScanComplete;
  total.SnapshotSuccess = scan.SnapshotSuccess;
  total.FolderScanned = scan.FolderScanned;
  total.FolderAdded = scan.FolderAdded;
  total.FolderModified = scan.FolderModified;
  total.FolderStatModified = scan.FolderStatModified;
  total.FolderDeleted = scan.FolderDeleted;
  total.FolderMissed = scan.FolderMissed;
  total.FolderSkipped = scan.FolderSkipped;
  total.FolderUnchanged = scan.FolderUnchanged;
  total.FolderIneligible = scan.FolderIneligible;
  total.EmptyFolders = scan.EmptyFolders;
  total.AddedEmptyFolders = scan.AddedEmptyFolders;
  total.ModifiedEmptyFolders = scan.ModifiedEmptyFolders;
  total.StatModifiedEmptyFolders = scan.StatModifiedEmptyFolders;
  total.FolderDistByAge = scan.FolderDistByAge;
  total.FileScanned = scan.FileScanned;
  total.FileAdded = scan.FileAdded;
  total.FileModified = scan.FileModified;
  total.FileStatModified = scan.FileStatModified;
  total.FileDeleted = scan.FileDeleted;
  total.FileMissed = scan.FileMissed;
  total.FileSkipped = scan.FileSkipped;
  total.FileUnchanged = scan.FileUnchanged;
  total.UploadFailedCount = scan.UploadFailedCount;
  total.FileIneligible = scan.FileIneligible;
  total.FileUnknown = scan.FileUnknown;
  total.ReparsePointSkipped = scan.ReparsePointSkipped;
  total.LargeFileSkipped = scan.LargeFileSkipped;
  total.SpecialFileAdded = scan.SpecialFileAdded;
  total.SpecialFileModified = scan.SpecialFileModified;
  total.SpecialFileDeleted = scan.SpecialFileDeleted;
  total.SpecialFileMissed = scan.SpecialFileMissed;
  total.SpecialFilesSkipped = scan.SpecialFilesSkipped;
  total.SpecialFileUnchanged = scan.SpecialFileUnchanged;
  total.SpecialFilesSynced = scan.SpecialFilesSynced;
  total.FilesSynced = scan.FilesSynced;
  total.FoldersSynced = scan.FoldersSynced;
  total.FileDistByAge = scan.FileDistByAge;
  total.FileDistBySize = scan.FileDistBySize;
  total.FileChangedDistByAge = scan.FileChangedDistByAge;
  total.FileChangedDistBySize = scan.FileChangedDistBySize;
  total.MaxWidth = scan.MaxWidth;
  total.MaxDepth = scan.MaxDepth;
  total.DataScan = scan.DataScan;
  total.DataUnchanged = scan.DataUnchanged;

  if (walkerDirLookupCacheRef) {
    types::LookupCacheStats cs = walkerDirLookupCacheRef->GetStats();
    total.DirLookupCacheHit = cs.HitCount;
    total.DirLookupCacheMiss = cs.MissCount;
  }
  int64_t secs = readTime / 1000000000;
  total.DiskRate = total.DataRead / static_cast<uint64_t>(secs > 0 ? secs : 1);
  total.ReadTime = readTime;
  total.SmapRebuildInProgress = smapRebuildInProgress.load();
  std::shared_lock sg(statsMtx);
  for (const auto& [_, r] : smapRebuildStats) {
    spec::SmapRebuildStats& t = total.SmapRebuildStats;
    t.SmapRebuildEntryCount += r.SmapRebuildEntryCount;
    t.SmapRebuildBatchCount += r.SmapRebuildBatchCount;
    t.SmapRebuildDiskWriteElapsed += r.SmapRebuildDiskWriteElapsed;
    t.SmapRebuildFetchIDCount += r.SmapRebuildFetchIDCount;
    t.SmapRebuildFetchIDElapsed += r.SmapRebuildFetchIDElapsed;
    t.SmapRebuildOrphanEntryCount += r.SmapRebuildOrphanEntryCount;
  }
  return total;
}

void backupJob::Pause() {
  logger->Info({"message", "Pausing backup job"});
  std::shared_lock g(luMu);
  auto s = session();
  if (!s) return;
  for (auto& r : runs()) {
    if (r->screener) r->screener->Pause();
  }
  pauser->Pause();
  s->Pause();
}

void backupJob::Resume() {
  std::shared_lock g(luMu);
  if (auto s = session()) resumeAll(*this, *s);
}

void backupJob::RefreshBandwidthLimit(uint64_t limit, spec::DataRate unit) {
  std::shared_lock g(luMu);
  if (auto s = session()) s->RefreshBwlimit(limit, unit);
}

kit::Error backupJob::SetRetryDuration(uint32_t duration) {
  std::shared_lock g(luMu);
  auto s = session();
  if (!s) {
    logger->Info({"message", "Backup job already ended, retry duration not set"});
    return nullptr;
  }
  if (kit::Error e = s->SetDataRetryDuration(duration)) return kit::Wrap(e, "failed to set cloud retry duration");
  if (kit::Error e = s->SetMetaRetryDuration(duration)) return kit::Wrap(e, "failed to set quennar retry duration");
  return nullptr;
}

kit::Error backupJob::SetSnapshotAttr(const std::string& key, const std::string& value) {
  std::shared_lock g(luMu);
  auto s = session();
  if (!s) return errors::New(kit::New("data pipeline object can't be nil, call this before EndAndClose API"), false);
  if (std::find(std::begin(spec::SnapshotAttrSupportedKeys), std::end(spec::SnapshotAttrSupportedKeys), key) ==
      std::end(spec::SnapshotAttrSupportedKeys)) {
    return errors::New(kit::New("invalid snapshot attribute key '" + key + "'"), false);
  }
  if (kit::Error e = s->SetSnapshotAttr(key, value)) return errors::TranslateLuErr(e);
  return nullptr;
}

}  // namespace backup
