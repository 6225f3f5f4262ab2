// Scan statistics of a walk: counting rules, size and age buckets, tree
// width and depth.
#include <chrono>

#include "screener/internal.h"
#include "types/utils.h"

namespace screener {

namespace {

constexpr uint64_t kSizeBounds[] = {1024, 10240, 102400, 1048576, 16777216};
constexpr int64_t kAgeBounds[] = {7776000, 15552000, 23328000, 31536000, 63072000};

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

void inc(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
void dec(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_sub(n, std::memory_order_relaxed); }

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count();
}

template <class D>
void copyBuckets(const atomicStats::buckets& from, std::vector<D>& to) {
  for (size_t i = 0; i < to.size() && i < from.size(); ++i) {
    to[i].Count = from[i].Count.load(std::memory_order_relaxed);
    to[i].Size = from[i].Size.load(std::memory_order_relaxed);
  }
}

}  // namespace

bool isSpecialType(types::ObjType t) { return isSpecial(t); }

size_t sizeBucket(uint64_t size) {
  size_t i = 0;
  while (i < std::size(kSizeBounds) && size > kSizeBounds[i]) ++i;
  return i;
}

size_t ageBucket(int64_t age) {
  size_t i = 0;
  while (i < std::size(kAgeBounds) && age > kAgeBounds[i]) ++i;
  return i;
}

uint64_t getLevel(std::string_view path) {
  if (path.empty() || path == ".") return 0;
  uint64_t n = 1;
  for (char c : path) n += c == '/';
  return n;
}

types::ScanStats atomicStats::Copy() const {
  types::ScanStats s = utils::GetEmptyScanTelemetry();
  s.ScanComplete = ScanComplete.load();
  s.ScanType = static_cast<types::ScanType>(ScanType.load());
#define SCREENER_COPY(n) s.n = n.load(std::memory_order_relaxed);
  SCREENER_COUNTERS(SCREENER_COPY)
#undef SCREENER_COPY
  s.ScanDuration = ScanDuration.load();
  s.SnapshotSuccess = SnapshotSuccess.load();
  s.IsSpecialFset = IsSpecialFset.load();
  copyBuckets(FolderDistByAge, s.FolderDistByAge);
  copyBuckets(FileDistByAge, s.FileDistByAge);
  copyBuckets(FileDistBySize, s.FileDistBySize);
  copyBuckets(FileChangedDistByAge, s.FileChangedDistByAge);
  copyBuckets(FileChangedDistBySize, s.FileChangedDistBySize);
  return s;
}

void refWalk::upChFileBucketTelemetry(const spec::Item& item) {
  const uint64_t chooser = isSpecial(item.ObjType) ? 0 : item.Stat.Size;
  auto& sb = telemetry.FileChangedDistBySize[sizeBucket(chooser)];
  inc(sb.Count);
  inc(sb.Size, item.Stat.Size);
  auto& ab = telemetry.FileChangedDistByAge[ageBucket(nowSeconds() - item.Stat.MTime)];
  inc(ab.Count);
  inc(ab.Size, item.Stat.Size);
}

void refWalk::upFileBucketTelemetry(const spec::Item& item) {
  inc(telemetry.FileScanned);
  const uint64_t chooser = isSpecial(item.ObjType) ? 0 : item.Stat.Size;
  auto& sb = telemetry.FileDistBySize[sizeBucket(chooser)];
  inc(sb.Count);
  inc(sb.Size, item.Stat.Size);
  auto& ab = telemetry.FileDistByAge[ageBucket(nowSeconds() - item.Stat.MTime)];
  inc(ab.Count);
  inc(ab.Size, item.Stat.Size);
}

void refWalk::upFolderBucketTelemetry(const spec::Item& item) {
  inc(telemetry.FolderScanned);
  inc(telemetry.FolderDistByAge[ageBucket(nowSeconds() - item.Stat.MTime)].Count);
}

void refWalk::upEmptyDirBucketTelemetry(const spec::Item& item) {
  dec(telemetry.FolderDistByAge[ageBucket(nowSeconds() - item.Stat.MTime)].Count);
}

void refWalk::populateTelemetryStats(const spec::Item& item) {
  if (item.Flag & types::EmptyDir) return;
  auto unexpectedChange = [&] {
    logger->Error({"message", "unexpected change type " + std::string(types::String(item.ChType)), "Fset", fsetName()});
  };
  using types::ChType;
  if (item.ObjType == types::ObjType::Folder) {
    switch (item.ChType) {
      case ChType::Added: inc(telemetry.FolderAdded); break;
      case ChType::Modified: inc(telemetry.FolderModified); break;
      case ChType::Deleted: inc(telemetry.FolderDeleted); break;
      case ChType::StatModified: inc(telemetry.FolderStatModified); break;
      default: unexpectedChange();
    }
    return;
  }
  if (item.ObjType == types::ObjType::RegularFile) {
    upChFileBucketTelemetry(item);
    switch (item.ChType) {
      case ChType::Added:
        inc(telemetry.FileAdded);
        inc(telemetry.DataScan, item.Stat.Size);
        break;
      case ChType::Modified:
        inc(telemetry.FileModified);
        inc(telemetry.DataScan, item.Stat.Size);
        inc(telemetry.FileModifiedPrevSize, item.Stat.PrevSize);
        break;
      case ChType::Deleted:
        inc(telemetry.FileDeleted);
        inc(telemetry.DataDeleted, item.Stat.Size);
        break;
      case ChType::StatModified: inc(telemetry.FileStatModified); break;
      default: unexpectedChange();
    }
    return;
  }
  if (isSpecial(item.ObjType)) {
    upChFileBucketTelemetry(item);
    switch (item.ChType) {
      case ChType::Added: inc(telemetry.SpecialFileAdded); break;
      case ChType::Modified: inc(telemetry.SpecialFileModified); break;
      case ChType::Deleted: inc(telemetry.SpecialFileDeleted); break;
      case ChType::StatModified: inc(telemetry.FileStatModified); break;
      default: unexpectedChange();
    }
    return;
  }
  logger->Error({"message", "unexpected object type " + std::string(types::String(item.ObjType)), "Fset", fsetName()});
}

void refWalk::updateEmptyDirTelemetry(const spec::Item& item) {
  upEmptyDirBucketTelemetry(item);
  inc(telemetry.EmptyFolders);
  using types::ChType;
  switch (item.ChType) {
    case ChType::NoChange: inc(telemetry.FoldersSynced); break;
    case ChType::Added:
      dec(telemetry.FolderAdded);
      inc(telemetry.AddedEmptyFolders);
      break;
    case ChType::Modified:
      dec(telemetry.FolderModified);
      inc(telemetry.ModifiedEmptyFolders);
      break;
    case ChType::StatModified:
      dec(telemetry.FolderStatModified);
      inc(telemetry.StatModifiedEmptyFolders);
      break;
    default: logger->Error({"message", "unexpected change type " + std::string(types::String(item.ChType))});
  }
}

void refWalk::updateUnchangedItemTelemetry(const spec::Item& item) {
  if (item.ObjType == types::ObjType::Folder) {
    inc(telemetry.FolderUnchanged);
  } else if (item.ObjType == types::ObjType::RegularFile) {
    inc(telemetry.FileUnchanged);
    inc(telemetry.DataUnchanged, item.Stat.Size);
  } else if (isSpecial(item.ObjType)) {
    inc(telemetry.SpecialFileUnchanged);
  } else {
    logger->Error({"message",
                   "unexpected object type " + std::string(types::String(item.ObjType)) +
                       ", could not update unchanged telemetry",
                   "Path", item.RelativePath, "Fset", fsetName()});
  }
}

void refWalk::updateMaxWidthAndDepth(uint64_t width, uint64_t depth) {
  if (telemetry.MaxWidth.load() >= width && telemetry.MaxDepth.load() >= depth) return;
  std::lock_guard l(tmLock);
  if (telemetry.MaxWidth.load() < width) telemetry.MaxWidth.store(width);
  if (telemetry.MaxDepth.load() < depth) telemetry.MaxDepth.store(depth);
}

void refWalk::refreshRunningFigures() {
  const int64_t d = nowSeconds() - startTime.load();
  telemetry.ScanDuration.store(d);
  if (d > 0) {
    telemetry.ScanRate.store((telemetry.FileScanned.load() + telemetry.FolderScanned.load()) / static_cast<uint64_t>(d));
  }
}

types::ScanStats refScreener::GetStats() {
  if (!walker->telemetry.ScanComplete.load()) walker->refreshRunningFigures();
  walker->telemetry.SnapshotSuccess.store(!isLiveBackup.load());
  return walker->telemetry.Copy();
}

}  // namespace screener
