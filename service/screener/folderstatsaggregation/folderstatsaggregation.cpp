#include "folderstatsaggregation/folderstatsaggregation.h"

#include <cerrno>
#include <chrono>

#include "logger/missed_file.h"
#include "metaio/metaio.h"
#include "screener/screener.h"
#include "smap/fset.h"
#include "types/utils.h"

namespace folderstatsaggregation {

namespace {

constexpr uint32_t kDefaultScanWorkers = 5;
constexpr uint32_t kSmapConnections = 2;

bool isSpecial(types::ObjType t) {
  switch (t) {
    case types::ObjType::BlockDevice:
    case types::ObjType::CharDevice:
    case types::ObjType::Socket:
    case types::ObjType::Pipe:
    case types::ObjType::SoftLinkFile:
    case types::ObjType::SoftLinkFolder:
    case types::ObjType::JunctionPoint:
    case types::ObjType::ReparsePoint:
      return true;
    default:
      return false;
  }
}

int64_t millisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

class folderStatsAggregator : public spec::FolderStatsAggregator {
 public:
  explicit folderStatsAggregator(spec::Params p) : p_(std::move(p)) {}

  kit::Result<types::FsetStats> FolderStats() override {
    types::Fset set = p_.Fset;  // the entry below refers to it; it outlives the screener
    screener::spec::Params sp;
    sp.Logger = p_.Logger;
    sp.Fset = std::make_shared<utils::noOpFset>(set);
    sp.Smap = fset::NewEmptySmap();
    sp.MetaHandle = p_.MetaIO;
    sp.WalkType = types::WalkType::PathWalk;
    sp.SnapInfo = std::make_shared<utils::noOpSnapShotInfo>();
    sp.FilterHandle = p_.FilterHandle;
    sp.UseEstimate = true;
    sp.MLogger = std::make_shared<logger::noopMissedFileLogger>();
    sp.SupportEncrypted = p_.SupportEncrypted;
    sp.ProgressLogger = p_.ProgressLogger;
    sp.BackupSpecialFiles = p_.BackupSpecialFiles;
    sp.SkipLargeFiles = p_.SkipLargeFiles;
    sp.LargeFileSize = p_.LargeFileSize;
    sp.SkipEmptyDir = p_.SkipEmptyDir;
    sp.MimeDetector = p_.MimeDetector;
    sp.ScanWorkersCount = p_.ScanWorkersCount;
    sp.MaxAllowedPathLength = p_.MaxAllowedPathLength;
    // The pre-walk keeps its transient change-list file beside the set's
    // other stores.
    sp.ConfigDirPath = p_.ConfigDirPath;
    auto s = screener::getScreenerObj(&sp, false);
    if (!s.ok()) return kit::Wrap(s.error(), "failed to initialize screener");
    auto [st, err] = (*s)->Estimate();
    if (err) return kit::Wrap(err, "failed to get stats due to estimate error");
    // Against an empty map everything found counts as added.
    return types::FsetStats{st.FileAdded, st.FolderAdded, st.SpecialFileAdded, st.DataScan};
  }

  kit::Result<types::FsetStats> SmapStats() override {
    std::shared_ptr<fset::spec::Fset> store;
    fset::spec::SmapFsetParams sp;
    sp.ConfigDirPath = p_.ConfigDirPath;
    sp.FsetName = p_.Fset.Name;
    sp.NConn = kSmapConnections;
    sp.ProgressLogger = p_.ProgressLogger;
    sp.ReadOnly = true;  // a statistics request never creates, converts or deletes the map
    if (auto e = fset::New(p_.Logger, sp, &store)) {
      if (kit::ErrnoOf(e) == ENOENT) {
        p_.Logger->Info({"message", "No smap found, nothing backed up yet", "Fset", p_.Fset.Name});
        return types::FsetStats{};
      }
      return kit::Wrap(e, "error from smap initialization");
    }
    struct closer {
      std::shared_ptr<fset::spec::Fset>& s;
      ~closer() {
        if (s) s->Close();
      }
    } closeOnExit{store};
    if (!store) return kit::New("smap is not initialized");

    p_.Logger->Info({"message", "Getting stats from smap", "Fset", p_.Fset.Name});
    auto start = std::chrono::steady_clock::now();
    types::FsetStats stored;
    if (auto e = store->GetStats(&stored)) return kit::Wrap(e, "failed to get stats from smap");
    p_.Logger->Info({"message", "Got stats from smap", "Fset", p_.Fset.Name, "Elapsed", millisSince(start)});
    start = std::chrono::steady_clock::now();
    auto failed = getFailedEntryStats(*p_.MetaIO, *p_.Logger, *store);
    if (!failed.ok()) return kit::Wrap(failed.error(), "failed to get stats from failed queue");
    p_.Logger->Info({"message", "Got stats from failed queue", "Fset", p_.Fset.Name, "Elapsed", millisSince(start)});
    return types::FsetStats{stored.FileCount + failed->FileCount, stored.FolderCount + failed->FolderCount,
                            stored.SpecialFileCount + failed->SpecialFileCount, stored.FileSize + failed->FileSize};
  }

 private:
  spec::Params p_;
};

}  // namespace

kit::Result<std::shared_ptr<spec::FolderStatsAggregator>> New(const spec::Params& params) {
  if (!params.Logger) return kit::New("logger cannot be nil");
  if (!params.ProgressLogger) return kit::New("progressLogger cannot be nil");
  if (!params.MetaIO) return kit::New("metaIO cannot be nil");
  spec::Params p = params;
  if (p.ScanWorkersCount == 0) p.ScanWorkersCount = kDefaultScanWorkers;
  return std::shared_ptr<spec::FolderStatsAggregator>(std::make_shared<folderStatsAggregator>(std::move(p)));
}

kit::Result<types::FsetStats> getFailedEntryStats(metaio::MetaIOHandler& meta, logger::Logger& log,
                                                  fset::spec::Fset& store) {
  std::unique_ptr<fset::spec::UncommitedEntryIterator> it;
  if (auto e = store.ListFailed(&it)) return kit::Wrap(e, "failed to get failed entries");
  types::FsetStats out;
  for (;;) {
    std::optional<fset::spec::UncommitedEntry> u;
    if (auto e = it->Get(&u)) return kit::Wrap(e, "failed to get failed entries");
    if (!u) break;
    it->Incr();
    std::optional<fset::spec::Entry> row;
    if (auto e = store.GetObjectByPath(u->Path, &row)) return kit::Wrap(e, "failed to get smap entry by path");
    auto found = meta.LookupPath(u->Path, true);
    if (found.err || found.value.Err) {
      const kit::Error cause = found.err ? found.err : found.value.Err;
      if (!utils::CheckErrorCode(cause, types::EPPerm)) {
        log.Error({"message", "Failed to get file stats, skipping path from aggregation", "path", u->Path, "Cause",
                   cause.Text()});
      }
      continue;
    }
    const uint64_t size = found.value.FileInfo.Stat.Size;
    if (row) {
      out.FileSize += size;  // already counted by the store's totals; only its size moved
      out.FileSize -= row->Size;
      continue;
    }
    if (u->Type == types::ObjType::Folder) {
      ++out.FolderCount;
    } else if (u->Type == types::ObjType::RegularFile) {
      ++out.FileCount;
      out.FileSize += size;
    } else if (isSpecial(u->Type)) {
      ++out.SpecialFileCount;
    }
  }
  return out;
}

}  // namespace folderstatsaggregation
