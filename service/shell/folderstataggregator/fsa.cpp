#include "folderstataggregator/fsa.h"

#include "backup/scanmetaio.h"
#include "filter/halvo.h"
#include "folderstatsaggregation/folderstatsaggregation.h"
#include "fs/linuxfs.h"
#include "kit/thread.h"
#include "logger/panichandler.h"
#include "metaio/case_sensitive.h"
#include "metaio/metaio.h"
#include "mime/magicmime.h"
#include "mime/mime.h"
#include "troubleshoot/profiler.h"

namespace folderstataggregator {

NewStatsSourceFunc newStatsSource = [](const folderstatsaggregation::spec::Params& p) {
  return folderstatsaggregation::New(p);
};

std::shared_ptr<spec::FolderStatsAggregator> New() { return std::make_shared<fsa>(); }

// What one aggregation's task owns.
struct fsa::Run {
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<spec::FSAStatus> status;
  std::shared_ptr<folderstatsaggregation::spec::FolderStatsAggregator> source;
  bool useEstimate = false;
  std::shared_ptr<metaio::CaseSensitiveMetaIO> meta;
  std::shared_ptr<magicmime::types::MagicMimePool> mimePool;
  troubleshoot::TroubleshootParams troubleshoot;
};

namespace {

kit::Result<std::vector<spec::FSAStatus>> copies(const std::vector<const spec::FSAStatus*>& from) {
  if (from.empty()) return kit::New("Folders stats are not in progress");
  std::vector<spec::FSAStatus> out;
  out.reserve(from.size());
  for (const auto* s : from) out.push_back(*s);
  return out;
}

}  // namespace

kit::Result<std::vector<spec::FSAStatus>> fsa::GetFolderStatsFromEstimation() {
  std::lock_guard l(fsaLock);
  std::vector<const spec::FSAStatus*> all;
  for (const auto& [name, s] : folderStatsEstimationMap) all.push_back(s.get());
  return copies(all);
}

kit::Result<std::vector<spec::FSAStatus>> fsa::GetFolderStatsFromSmap() {
  std::lock_guard l(fsaLock);
  std::vector<const spec::FSAStatus*> all;
  for (const auto& s : folderStatsSmapList) all.push_back(s.get());
  return copies(all);
}

kit::Result<spec::AggregationResponse> fsa::StartAggregation(const spec::StartAggregationParameters& p) {
  auto set = std::make_shared<types::Fset>(p.Fset);
  auto fsys = std::make_shared<linuxfs::LinuxFS>();
  auto ref = std::make_shared<metaio::refMetaIoHandler>();
  ref->fs = fsys;
  ref->fset = set;
  ref->logger = p.Logger;
  auto screenerMeta = std::make_shared<scanmetaio::screenerMetaIOHandler>(ref, p.Logger, set);
  auto meta = metaio::NewCaseSensitiveMetaIO(screenerMeta);

  std::shared_ptr<filter::Filter> filter = p.FilterHandle;
  if (!filter) {
    auto built = halvo::NewFilter(p.Logger, set->SourcePath, p.NetworkPathsToExclude, set->BackupContents);
    if (!built.ok()) {
      p.Logger->Error({"Error", "Failed to create filter object handle", "Reason", built.error().Text()});
      return kit::Wrap(built.error(), "failed to create filter handle needed for folder aggregation");
    }
    filter = std::move(*built);
  }
  if (!p.Mlogger) return kit::New("missed file logger can't be nil");

  std::unique_lock l(fsaLock);
  std::shared_ptr<magicmime::types::MagicMimePool> pool;
  std::shared_ptr<types::MimeDetector> detector;
  auto opened = magicmime::NewMagicPool(1, p.MimeConfig.MagicDLLPath, p.MimeConfig.MagicDBPath);
  if (!opened.ok()) {
    p.Logger->Error({"Error", "Failed to get magic mime library", "Cause", opened.error().Text()});
  } else {
    pool = *opened;
    auto d = mime::NewMimeTypeDetector({p.Logger, fsys, nullptr, pool, set});
    if (!d.ok()) {
      p.Logger->Error({"Error", "Error creating mime detector", "Cause", d.error().Text()});
    } else {
      detector = *d;
    }
  }

  folderstatsaggregation::spec::Params sp;
  sp.Fset = *set;
  sp.MetaIO = meta;
  sp.Logger = p.Logger;
  sp.ProgressLogger = std::make_shared<logger::NoopProgressLog>();
  sp.FilterHandle = filter;
  sp.ConfigDirPath = p.ConfigDirPath;
  sp.SupportEncrypted = true;
  sp.BackupSpecialFiles = types::SpecialFileType::KeepAll;
  sp.SkipLargeFiles = false;
  sp.LargeFileSize = 0;
  sp.SkipEmptyDir = true;
  sp.MimeDetector = detector;
  sp.ScanWorkersCount = p.ScanWorkerCount;
  sp.MaxAllowedPathLength = kMaxAllowedPathLength;
  auto source = newStatsSource(sp);
  if (!source.ok()) {
    p.Logger->Error({"Error", "Failed to create FSA object handle", "Reason", source.error().Text()});
    if (pool) pool->Close();
    return source.error();
  }

  auto status = std::make_shared<spec::FSAStatus>();
  status->FsetName = set->Name;
  status->Estimating = true;
  if (p.UseEstimate) {
    folderStatsEstimationMap[set->Name] = status;
  } else {
    folderStatsSmapList.push_back(status);
  }

  auto run = std::make_shared<Run>();
  run->logger = p.Logger;
  run->status = status;
  run->source = *source;
  run->useEstimate = p.UseEstimate;
  run->meta = meta;
  run->mimePool = pool;
  run->troubleshoot = p.TroubleshootParams;
  tasks_.Add(1);
  auto self = shared_from_this();
  kit::Error err = kit::Go([self, run] { self->folderStats(run); }, kit::ThreadOptions::Named("fsa-task"));
  if (err) {
    // No thread: the figures are counted on this one rather than never.
    p.Logger->Error({"error", "failed to start folder aggregation task", "Error", err});
    l.unlock();
    folderStats(run);
  }
  return spec::AggregationResponse{set->Name};
}

void fsa::folderStats(std::shared_ptr<Run> run) {
  auto& log = *run->logger;
  brackwell::panichandler::PanicHandler(&log, [&] {
    std::unique_ptr<troubleshoot::Profiler> profiler;
    if (run->troubleshoot.IsProfilingEnabled) {
      profiler = troubleshoot::NewProfiler("folderstatsaggregator", run->logger, run->troubleshoot);
      if (kit::Error err = profiler->Start()) {
        log.Error({"Error", "Failed to start folder stats troubleshooting", "Reason", err.Text()});
      }
    }
    auto stats = run->useEstimate ? run->source->FolderStats() : run->source->SmapStats();
    {
      std::lock_guard l(fsaLock);
      if (!stats.ok()) {
        log.Error({"Error", "Failed to calculate folder stats", "Fset", run->status->FsetName, "Estimate",
                   run->useEstimate, "Reason", stats.error().Text()});
      } else {
        run->status->FsetStat = {stats->FileCount, stats->FolderCount, stats->SpecialFileCount, stats->FileSize};
      }
      run->status->Estimating = false;
    }
    if (stats.ok()) run->meta->ClearCache();
    if (profiler) (void)profiler->Stop();
    // The pool holds a libmagic instance; nothing uses it after the walk.
    if (run->mimePool) run->mimePool->Close();
  });
  tasks_.Done();
}

}  // namespace folderstataggregator
