#include "backup_stats/file_extension_stats.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "dbconnpool/store_util.h"
#include "kit/clock.h"
#include "kit/thread.h"
#include "smapreader/smapreader.h"

namespace file_extension_stats {

namespace {

constexpr auto kTick = std::chrono::seconds(2);
constexpr uint64_t kFlushEvery = 4;  // operations taken before the next one flushes

// The three texts that mark this store's file as corrupt.
bool isCorrupt(const kit::Error& e) {
  static constexpr std::string_view texts[] = {"database disk image is malformed", "file is not a database",
                                               "malformed database schema"};
  const std::string t = e.Text();
  for (auto s : texts) {
    if (t.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string extensionOf(std::string_view relPath) {
  const size_t slash = relPath.rfind('/');
  std::string_view last = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= last.size()) return {};
  return std::string(last.substr(dot + 1));
}

kit::Error InitBackupStatsDL(const std::string& path, std::shared_ptr<logger::Logger> logger, StorePtr* out,
                             bool* rebuildRequired) {
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT && logger) {
    logger->Error({"Error while checking if backup stats db exists: ", kit::NewPathError("stat", path, errno).Text()});
  }
  if (logger) logger->Info({"message", "BackupStats DB check result", "dbExists", exists, "path", path});
  std::unique_ptr<db::dl> d;
  kit::Error e = db::New(logger, path, 2, &d);
  if (!e) {
    *rebuildRequired = !exists;
    *out = std::move(d);
    return {};
  }
  if (!isCorrupt(e)) {
    if (logger) logger->Error({"message", "Failed to initialize BackupStats dl", "Error", e.Text()});
    return kit::Wrap(e, "failed to initialize BackupStats dl");
  }
  if (logger) {
    logger->Error({"message", "Failed to init backupStatsDB, creating a new BackupStatsDB(rebuild required)", "Error",
                   e.Text()});
  }
  // The log files go with it: a stale one would be replayed into the new file.
  if (kit::Error re = dbconnpool::RemoveDbFile(path, true)) return kit::Wrap(re, "failed to initialize BackupStats dl");
  if (kit::Error ne = db::New(logger, path, 2, &d)) return kit::Wrap(ne, "failed to initialize BackupStats dl");
  *rebuildRequired = true;
  *out = std::move(d);
  return {};
}

kit::Error InitFesRebuildTracker(spec::BackupStatsDL& store, bool rebuildRequired, logger::Logger* logger) {
  if (rebuildRequired) {
    if (logger) logger->Info({"message", "Rebuilding file extension stats received, setting rebuild required to True"});
    return kit::Wrap(store.AddFesRebuildTracker({spec::kFesTableName, true}),
                     "failed to add tracker for FileExtensionStats table");
  }
  // A flag left set by a failed rebuild stays set, so the next job end tries
  // again; a missing row is created cleared.
  spec::FesRebuildTrackerEntry cur;
  kit::Error e = store.GetFesRebuildTracker(spec::kFesTableName, &cur);
  if (!e) return {};
  if (kit::Is(e, db::ErrNoRows())) {
    return kit::Wrap(store.AddFesRebuildTracker({spec::kFesTableName, false}),
                     "failed to add tracker for FileExtensionStats table");
  }
  return kit::Wrap(e, "failed to add tracker for FileExtensionStats table");
}

// ------------------------------------------------------------------ syncer

FileExtensionStats::FileExtensionStats(std::shared_ptr<logger::Logger> logger, StorePtr store,
                                       std::map<std::string, std::vector<std::string>> extCatalogue)
    : logger_(std::move(logger)), fesStatsCh_(0), fesDL_(std::move(store)), extCatalogue_(std::move(extCatalogue)) {}

FileExtensionStats::~FileExtensionStats() { EndAndClose(); }

kit::Error FileExtensionStats::Start() {
  fesSyncerCloseWG_.Add(1);
  kit::Error e = kit::Go([this] { SyncFileExtensionStats(); }, kit::ThreadOptions::Named("fes-syncer"));
  if (e) fesSyncerCloseWG_.Done();
  return e;
}

void FileExtensionStats::CollectOperations(const spec::FileSyncOperation& op) {
  if (!fesStatsCh_.Send(op) && logger_) {
    logger_->Error({"message", "Recovered from panic for FileExtensionStatsSyncer", "error", "send on closed channel"});
  }
}

void FileExtensionStats::EndAndClose() {
  fesStatsCh_.Close();
  fesSyncerCloseWG_.Wait();
}

void FileExtensionStats::SyncFileExtensionStats() {
  struct Done {
    kit::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{fesSyncerCloseWG_};
  try {
    kit::Ticker ticker(kTick);
    if (logger_) logger_->Info({"message", "FileExtensionStatsSyncer Routine Started"});
    std::vector<spec::FileExtensionStatEntry> rows;
    if (kit::Error e = fesDL_->GetFileExtensionStats(&rows)) {
      if (logger_) logger_->Error({"Failed to get fileExtensionStat entries", "error", e.Text()});
      // Counts applied to an empty map would overwrite good rows: take and
      // drop every operation, and let the job end rebuild the table.
      loadFailed_ = true;
      if (kit::Error te = fesDL_->AddFesRebuildTracker({spec::kFesTableName, true}); te && logger_) {
        logger_->Error({"message", "Failed to update rebuild tracker to DB", "Error", te.Text()});
      }
    }
    for (const auto& r : rows) currentFileExtensionStats_[{r.Fset, r.Extension}] = {r.Count, r.Size, false};

    for (;;) {
      kit::RecvCase<spec::FileSyncOperation> opCase(fesStatsCh_);
      kit::RecvCase<kit::Time> tickCase(ticker.C());
      const int which = kit::Select(opCase, tickCase);
      if (which == 0) {
        if (!opCase.ok) break;
        if (loadFailed_) continue;
        const uint64_t before = threshold_++;
        if (before == kFlushEvery) {
          flush();
          // The operation that triggered the flush is still to be written.
          if (threshold_ == 0) threshold_ = 1;
        }
        apply(opCase.value);
      } else if (threshold_ > 0 && !loadFailed_) {
        flush();
      }
    }
    if (logger_) logger_->Debug({"message", "Received Terminal State on fesStatsCh Channel"});
    if (!loadFailed_) {
      flush();
      (void)fesDL_->DeleteNullExtensionStats();
    }
  } catch (const std::exception& ex) {
    if (logger_) logger_->Error({"message", "Recovered from panic for FileExtensionStatsSyncer", "error", ex.what()});
  } catch (...) {
    if (logger_) logger_->Error({"message", "Recovered from panic for FileExtensionStatsSyncer", "error", "unknown"});
  }
}

void FileExtensionStats::apply(const spec::FileSyncOperation& op) {
  if (op.ChangeType != types::ChType::Added && op.ChangeType != types::ChType::Modified &&
      op.ChangeType != types::ChType::Deleted) {
    return;
  }
  ExtensionStatsValue& v = currentFileExtensionStats_[{op.FsetName, extensionOf(op.RelPath)}];
  switch (op.ChangeType) {
    case types::ChType::Added:
      ++v.Count;
      v.Size += op.Size;
      break;
    case types::ChType::Modified:
      v.Size = v.Size + op.Size >= op.PrevSize ? v.Size + op.Size - op.PrevSize : 0;
      break;
    default:  // Deleted
      if (v.Count > 0) --v.Count;
      v.Size = op.PrevSize < v.Size ? v.Size - op.PrevSize : 0;
      break;
  }
  v.Synced = false;
}

void FileExtensionStats::flush() {
  std::vector<spec::FileExtensionStatEntry> out;
  std::vector<ExtensionStatsValue*> marks;
  for (auto& [k, v] : currentFileExtensionStats_) {
    if (v.Synced) continue;
    out.push_back({k.Fset, k.Extension, v.Count, v.Size});
    marks.push_back(&v);
  }
  if (!out.empty()) {
    if (kit::Error e = fesDL_->UpsertFileExtensionStats(out)) {
      if (logger_) logger_->Error({"message", "Failed to update file extension stats to DB", "error", e.Text()});
      return;
    }
  }
  for (auto* v : marks) v->Synced = true;
  threshold_ = 0;
}

std::map<std::string, spec::ExtensionStats> FileExtensionStats::GetFileExtensionStatsForCommit() {
  if (logger_) logger_->Info({"message", "Getting File Extension Stats for Commit"});
  struct Closer {
    StorePtr& s;
    ~Closer() { s->Close(); }
  } closer{fesDL_};
  std::vector<spec::FileExtensionStatEntry> rows;
  if (kit::Error e = fesDL_->GetFileExtensionStats(&rows)) {
    if (logger_) logger_->Error({"message", "Failed to get fileExtensionStat entries", "error", e.Text()});
    return {};
  }
  std::map<std::string, spec::ExtensionStats> out;
  out["other"] = {};
  for (const auto& r : rows) {
    std::string cat = "other";
    for (const auto& [name, exts] : extCatalogue_) {
      if (std::find(exts.begin(), exts.end(), r.Extension) != exts.end()) {
        cat = name;
        break;
      }
    }
    auto& s = out[cat];
    s.Count += r.Count;
    s.Size += r.Size;
  }
  if (logger_) {
    for (const auto& [cat, s] : out) {
      logger_->Debug({"message", "Category Extension Stats", "Category", cat, "Count", s.Count, "Size", s.Size});
    }
  }
  return out;
}

// ----------------------------------------------------------------- rebuild

fileExtensionStatsRebuild::fileExtensionStatsRebuild(std::vector<smapreader::spec::FsetSmapParams> params,
                                                     utils::DataplaneWG* dataPlaneWaitGroup,
                                                     std::shared_ptr<logger::Logger> logger, StorePtr fesDL)
    : fsetSmapParamList_(std::move(params)),
      dataPlaneWaitGroup_(dataPlaneWaitGroup),
      logger_(std::move(logger)),
      fesDL_(std::move(fesDL)) {}

void fileExtensionStatsRebuild::RebuildStats() {
  struct End {
    fileExtensionStatsRebuild* r;
    ~End() {
      if (r->dataPlaneWaitGroup_ != nullptr) r->dataPlaneWaitGroup_->Done();
      r->fesDL_->Close();
    }
  } end{this};
  if (logger_) logger_->Info({"message", "Starting Rebuilding file extension stats for all fsets"});
  {
    std::vector<kit::Thread> readers;
    for (const auto& p : fsetSmapParamList_) {
      auto t = kit::Thread::Start([this, p] { rebuildStatsForFset(p); }, kit::ThreadOptions::Named("fes-rebuild"));
      if (t.ok()) {
        readers.push_back(std::move(*t));
      } else if (logger_) {
        logger_->Error({"Error", "Smap reader failed for fset: " + p.FsetName + ". Error: " + t.error().Text()});
      }
    }
    for (auto& t : readers) t.Join();
  }
  if (smapSyncedExtensions_.size() != fsetSmapParamList_.size()) {
    if (logger_) logger_->Error({"Error", "Failed to rebuild extension stats for all fsets"});
    return;
  }
  std::vector<spec::FileExtensionStatEntry> all;
  for (const auto& m : smapSyncedExtensions_) {
    for (const auto& [k, v] : m) all.push_back({k.Fset, k.Extension, v.Count, v.Size});
  }
  if (kit::Error e = fesDL_->ClearStats()) {
    if (logger_) logger_->Error({"message", "Failed to clear file extension stats from DB", "Error", e.Text()});
    return;
  }
  if (kit::Error e = fesDL_->UpsertFileExtensionStats(all)) {
    if (logger_) logger_->Error({"message", "Failed to update file extension stats to DB", "Error", e.Text()});
    return;
  }
  if (kit::Error e = fesDL_->UpdateFesRebuildTracker(spec::kFesTableName, false)) {
    if (logger_) logger_->Error({"message", "Failed to update rebuild tracker to DB", "Error", e.Text()});
  }
  if (logger_) logger_->Info({"message", "Rebuilding file extension stats for all fsets completed"});
}

void fileExtensionStatsRebuild::rebuildStatsForFset(const smapreader::spec::FsetSmapParams& p) {
  auto fail = [&](const char* what, const kit::Error& e) {
    if (logger_) logger_->Error({"Error", std::string(what) + p.FsetName + ". Error: " + e.Text()});
  };
  std::shared_ptr<smapreader::spec::FsetSmapReader> reader;
  if (kit::Error e = smapreader::NewFsetSmapReader(p, &reader)) return fail("Smap reader failed for fset: ", e);
  struct Closer {
    smapreader::spec::FsetSmapReader* r;
    ~Closer() { r->Close(); }
  } closer{reader.get()};
  std::unique_ptr<smapreader::spec::RecordIterator> it;
  if (kit::Error e = reader->ListAll(&it)) return fail("Smap listing failed for fset: ", e);
  ExtensionMap m;
  for (;;) {
    std::optional<smapreader::spec::Record> rec;
    if (kit::Error e = it->Get(&rec)) return fail("Smap getRow failed fset: ", e);
    if (!rec) break;
    if (rec->Type == types::ObjType::RegularFile) {
      std::string ext = extensionOf(rec->Path);
      if (!ext.empty()) {
        auto& v = m[{p.FsetName, ext}];
        ++v.Count;
        v.Size += rec->Size;
      }
    }
    it->Incr();
  }
  std::lock_guard l(mu_);
  smapSyncedExtensions_.push_back(std::move(m));
}

}  // namespace file_extension_stats
