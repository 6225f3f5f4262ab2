// Construction of a screener and the operations that are not about batches
// or items.
#include "screener/screener.h"

#include <chrono>

#include "metaio/handlers.h"
#include "metaio/metaio.h"
#include "screener/internal.h"
#include "smap/fset.h"
#include "types/utils.h"
#include "walkcheckpoint/checkpoint.h"
#include "logger/panichandler.h"

namespace screener {

namespace {

constexpr uint32_t kDefaultScanWorkers = 75;
constexpr uint32_t kDefaultBatchSize = 200;
constexpr kit::Duration kDefaultBatchTime = std::chrono::seconds(2);
constexpr uint32_t kSmapConnections = 4;

// Opened during construction; closed again unless construction succeeds.
struct openedStores {
  std::shared_ptr<fset::spec::Fset> smap;
  std::shared_ptr<checkpoint::spec::Checkpoint> chkpoint;
  bool keep = false;
  ~openedStores() {
    if (keep) return;
    if (smap) smap->Close();
    if (chkpoint) chkpoint->Close();
  }
};

}  // namespace

kit::Error validateParams(const spec::Params* p) {
  if (!p) return kit::New("screener params can not be nil");
  if (!p->Fset) return kit::New("fset can not be nil");
  std::vector<std::string> lines;
  if (!p->SnapInfo) lines.emplace_back("snapInfo can not be nil");
  if (!p->Logger) lines.emplace_back("logger can not be nil");
  if (!p->ProgressLogger) lines.emplace_back("progressLogger can not be nil");
  if (p->ForceResyncHandle && !p->ChangeListHandle) lines.emplace_back("for force resync ChangeListHandle can not be nil");
  if (!p->Fset->IsDeleted()) {
    if (!p->MLogger) lines.emplace_back("mLogger can not be nil");
    if (!p->MetaHandle) lines.emplace_back("metaHandle can not be nil");
    if (!p->FilterHandle) lines.emplace_back("filter can not be nil");
  }
  if (lines.empty()) return nullptr;
  std::string text = "invalid screener param arguments:\n";
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? ",\n" : "") + lines[i];
  return kit::New(text);
}

std::shared_ptr<refWalk> getWalkerInstance(refScreener* s, std::shared_ptr<types::LookupCache> cache,
                                           std::shared_ptr<logger::MissedFileView> mlog) {
  return std::make_shared<refWalk>(s, std::move(cache), std::move(mlog));
}

refWalk::refWalk(refScreener* s, std::shared_ptr<types::LookupCache> cache,
                 std::shared_ptr<logger::MissedFileView> mlog)
    : abortCh(0), isLiveBackupCh(1) {
  const spec::Params& p = s->params;
  forceScan = p.SnapInfo->GetResyncInfo().CacheResync;
  itemCh = kit::Chan<spec::ItemPtr>(2 * static_cast<size_t>(p.BatchSize));
  dirCh = kit::Chan<std::string>(2 * static_cast<size_t>(p.ScanWorkersCount));
  dirItemCh = kit::Chan<spec::ItemPtr>(2 * static_cast<size_t>(p.ScanWorkersCount));
  scanWorkersCount = p.ScanWorkersCount;
  changeListHandle = p.ChangeListHandle;
  snapshotHandle = p.ISnapshotHandle;
  metaHandle = p.MetaHandle;
  changeListPathTranslatorHandle = p.IChangeListPathTranslatorHandle;
  fileIDHandler = p.FileIDHandler;
  batchSize = p.BatchSize;
  batchTime = p.BatchTime;
  screener = s;
  mLogger = std::move(mlog);
  logger = p.Logger;
  progressLogger = p.ProgressLogger;
  fset = p.Fset;
  filter = p.FilterHandle;
  forceResyncHandle = p.ForceResyncHandle;
  dirLookupCache = std::move(cache);
}

refWalk::~refWalk() {
  abortCh.Close();
  joinThreads();
}

const std::string& refWalk::fsetName() const { return screener->fsetName; }

std::string refWalk::sourcePath(std::string_view rel) const { return joinClean(screener->fsetSourcePath, rel); }

void refWalk::abort() {
  once.Do([&] {
    logger->Info({"message", "Aborting walker", "Fset", fsetName(), "EstimateWalk", isEstimateWalk.load()});
    abortCh.Close();
  });
}

bool refWalk::aborted() const {
  kit::Unit u;
  bool ok = true;
  return abortCh.TryRecv(u, ok) && !ok;
}

void refWalk::joinThreads() {
  kit::Thread completion, batcher;
  std::vector<kit::Thread> others;
  {
    std::lock_guard l(threadsMu_);
    completion = std::move(completion_);
    batcher = std::move(batcher_);
    others.swap(threads_);
  }
  if (completion.Joinable()) completion.Join();
  for (auto& t : others) t.Join();
  if (batcher.Joinable()) batcher.Join();
}

void refWalk::joinWorkers() {
  kit::Thread batcher;
  std::vector<kit::Thread> others;
  {
    std::lock_guard l(threadsMu_);
    batcher = std::move(batcher_);
    others.swap(threads_);
  }
  for (auto& t : others) t.Join();
  if (batcher.Joinable()) batcher.Join();
}

kit::Error refWalk::startCompletion(std::function<void()> fn) {
  auto t = kit::Thread::Start(
      [this, fn = std::move(fn)] { ostrand::panichandler::PanicHandler(logger.get(), fn); },
      kit::ThreadOptions::Named("screener-end"));
  if (!t.ok()) return t.error();
  std::lock_guard l(threadsMu_);
  completion_ = std::move(*t);
  return nullptr;
}

kit::Error refWalk::startThread(const char* name, std::function<void()> fn) {
  auto t = kit::Thread::Start(
      [this, fn = std::move(fn)] { ostrand::panichandler::PanicHandler(logger.get(), fn); },
      kit::ThreadOptions::Named(name));
  if (!t.ok()) return t.error();
  std::lock_guard l(threadsMu_);
  threads_.push_back(std::move(*t));
  return nullptr;
}

kit::Error refWalk::startBatcher() {
  auto t = kit::Thread::Start([this] { consumeItemCh(); }, kit::ThreadOptions::Named("screener-batch"));
  if (!t.ok()) return t.error();
  std::lock_guard l(threadsMu_);
  batcher_ = std::move(*t);
  return nullptr;
}

refScreener::~refScreener() {
  // Every task of both walks ends at its next wait once its walk is aborted.
  for (auto& w : {walker, estimator}) {
    if (w) w->abortCh.Close();
  }
  for (auto& w : {walker, estimator}) {
    if (w) w->joinThreads();
  }
}

void refScreener::setErr(const kit::Error& e) {
  std::lock_guard l(errMu);
  err = e;
}

kit::Error refScreener::GetError() {
  std::lock_guard l(errMu);
  return err;
}

void refScreener::Abort() {
  abortOnce.Do([&] {
    params.Logger->Info({"message", "Aborting screener", "Fset", fsetName});
    if (estimator) estimator->abort();
    if (walker) walker->abort();
  });
}

void refScreener::abortScreenerWithErr(const kit::Error& e) {
  setErr(e);
  params.Logger->Error({"message", "aborting screener with error", "Fset", fsetName, "Error", e.Text()});
  Abort();
}

void refScreener::Pause() {
  params.Logger->Info({"message", "Pausing screener", "Fset", fsetName});
  pauser->Pause();
}

void refScreener::Resume() {
  params.Logger->Info({"message", "Resuming screener", "Fset", fsetName});
  pauser->Resume();
}

kit::Result<std::shared_ptr<screener::spec::SMAPCrud>> refScreener::GetSmapHandle() {
  return std::shared_ptr<screener::spec::SMAPCrud>(smap);
}

namespace {

kit::Error closeSnapshot(refScreener& s, bool forceDelete) {
  auto* h = s.walker ? dynamic_cast<metaio::ISnapshotHandlerV2*>(s.walker->snapshotHandle.get()) : nullptr;
  if (!h || s.walker->isEstimateWalk.load()) return nullptr;
  s.params.Logger->Info({"message", "Calling Close for snapshot", "Fset", s.fsetName, "ForceDelete", forceDelete});
  return h->Close(forceDelete);
}

}  // namespace

kit::Error refScreener::Close() { return closeSnapshot(*this, false); }
kit::Error refScreener::Clean() { return closeSnapshot(*this, true); }

kit::Result<spec::JournalAndSnapState> refScreener::GetJournalAndSnapState() {
  spec::JournalAndSnapState out;
  if (walker && walker->snapshotHandle) {
    auto st = walker->snapshotHandle->GetState();
    if (!st.ok()) return kit::Wrap(st.error(), "failed to get snapshot state");
    out.SnapState = *st;
  }
  if (params.ChangeListHandle) {
    auto js = params.ChangeListHandle->GetPostWalkJournalState();
    if (!js.ok()) return kit::Wrap(js.error(), "failed to get post walk journal state");
    out.JournalState = *js;
  }
  return out;
}

kit::Result<std::shared_ptr<spec::Screener>> getScreenerObj(spec::Params* params, bool useCheckpoint) {
  if (auto e = validateParams(params)) return e;
  spec::Params& p = *params;
  // The walk checkpoint records folder paths; the empty-folder mode walks folder items.
  if (useCheckpoint && p.SkipEmptyDir) return kit::New("walk checkpoint is not supported with SkipEmptyDir");
  if (p.ScanWorkersCount == 0) p.ScanWorkersCount = kDefaultScanWorkers;
  if (p.BatchSize == 0) p.BatchSize = kDefaultBatchSize;
  if (p.BatchTime <= kit::Duration::zero()) p.BatchTime = kDefaultBatchTime;
  if (p.SourceLookupWorkerCount == 0) p.SourceLookupWorkerCount = 1;

  const types::Fset info = p.Fset->Info();
  openedStores opened;
  std::shared_ptr<fset::spec::Fset> smap = p.Smap;
  if (!smap) {
    fset::spec::SmapFsetParams sp;
    sp.ConfigDirPath = p.ConfigDirPath;
    sp.FsetName = info.Name;
    sp.NConn = kSmapConnections;
    sp.ProgressLogger = p.ProgressLogger;
    sp.RequireFileID = p.WalkType == types::WalkType::IDWalk;
    if (auto e = fset::New(p.Logger, sp, &smap)) return kit::Wrap(e, "error from smap initialization");
    opened.smap = smap;
  }

  auto s = std::make_shared<refScreener>();
  s->params = p;
  s->itemListCh = kit::Chan<spec::ItemList>(spec::ItemListChSz);
  s->pauser = std::make_shared<pauser::pauser>(p.Logger);
  s->smap = smap;
  s->conflictChecker = p.ConflictChecker;
  s->useChkpoint = useCheckpoint;
  s->walkType = p.WalkType;
  s->liveBackupOnSnapshotError = p.LiveBackupOnSnapshotError;
  s->estimateEndWg = std::make_shared<kit::WaitGroup>();
  s->fileSyncer = p.FileSyncLogger;
  s->mimeDetector = p.MimeDetector;
  s->selectiveDeletionHandler = p.SelectiveDeletionHandler;
  s->skipSMapBasedDeletions = p.SelectiveDeletionHandler != nullptr;
  s->fsetName = info.Name;
  s->fsetSourcePath = info.SourcePath;
  s->fsetDestPath = info.DestPath;
  s->legacyComparer = dynamic_cast<metaio::LegacyMetaCDComparator*>(p.MetaHandle.get());
  s->hasMimeTypes = !info.BackupContents.MimeTypes.empty();

  if (useCheckpoint) {
    bool valid = false;
    if (auto e = checkpoint::New(p.Logger, utils::GetCheckpointPath(p.ConfigDirPath, p.JobID), &valid, &s->chkpoint)) {
      return kit::Wrap(e, "failed to init checkpoint");
    }
    opened.chkpoint = s->chkpoint;
    s->startFromCheckpoint = valid;
  }
  if (p.MetaHandle) {
    if (auto e = p.MetaHandle->SetWalkType(p.WalkType)) return kit::Wrap(e, "failed to set walk type on metaIO handle");
  }
  if (p.UseEstimate) s->estimateEndWg->Add(1);

  const bool needsCache = p.ChangeListHandle && (p.ProcessParent || p.SkipEmptyDir);
  if (needsCache && !p.WalkerDirLookupCache) {
    return kit::Wrap(kit::New("walkerDirLookupCache cannot be nil"), "failed to create walker instance");
  }
  s->walker = getWalkerInstance(s.get(), p.WalkerDirLookupCache, p.MLogger);

  refScreener* estRecord = s.get();
  if (p.Fset->HasSourcePathChanged() && p.ForceDeleteOnSourcePathChange && !p.Fset->IsDeleted()) {
    // Against an empty map everything in the new source counts as added.
    // It never checkpoints: the checkpoint store belongs to the walk proper.
    auto e = std::make_shared<refScreener>();
    e->params = p;
    e->itemListCh = s->itemListCh;
    e->conflictChecker = s->conflictChecker;
    e->useChkpoint = false;
    e->pauser = s->pauser;
    e->walkType = s->walkType;
    e->liveBackupOnSnapshotError = s->liveBackupOnSnapshotError;
    e->estimateEndWg = s->estimateEndWg;
    e->fileSyncer = s->fileSyncer;
    e->mimeDetector = s->mimeDetector;
    e->smap = fset::NewEmptySmap();
    e->fsetName = s->fsetName;
    e->fsetSourcePath = s->fsetSourcePath;
    e->fsetDestPath = s->fsetDestPath;
    e->legacyComparer = s->legacyComparer;
    e->hasMimeTypes = s->hasMimeTypes;
    s->estimateRecord = e;
    estRecord = e.get();
  }
  if (needsCache && p.UseEstimate && !p.EstimatorDirLookupCache) {
    return kit::Wrap(kit::New("estimatorDirLookupCache cannot be nil"), "failed to create estimator instance");
  }
  s->estimator = getWalkerInstance(estRecord, p.EstimatorDirLookupCache, std::make_shared<logger::noopMissedFileLogger>());
  if (estRecord != s.get()) estRecord->estimator = s->estimator;
  opened.keep = true;
  return std::shared_ptr<spec::Screener>(s);
}

}  // namespace screener
