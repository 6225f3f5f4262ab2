// The screener's own records: the screener behind the interface and the
// state of one walk. Tests drive the per-item decisions and the batcher
// through this header; nothing outside the screener includes it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "conflictchecker/spec.h"
#include "kit/chan.h"
#include "kit/sync.h"
#include "kit/thread.h"
#include "pauser/pauser.h"
#include "screener/spec.h"
#include "incrementaldb/spec.h"
#include "smap/spec.h"
#include "walkcheckpoint/spec.h"

namespace metaio {
class LegacyMetaCDComparator;
class IChangeListItr;
class IPathResyncItr;
}

namespace screener {

// Every unsigned counter of types::ScanStats, described once.
#define SCREENER_COUNTERS(X)                                                                            \
  X(FolderScanned) X(FolderAdded) X(FolderModified) X(FolderStatModified) X(FolderDeleted) X(FolderMissed) \
  X(FolderSkipped) X(FolderUnchanged) X(FolderIneligible) X(EmptyFolders) X(AddedEmptyFolders)            \
  X(ModifiedEmptyFolders) X(StatModifiedEmptyFolders) X(FileScanned) X(FileAdded) X(FileModified)         \
  X(FileStatModified) X(FileDeleted) X(FileMissed) X(FileSkipped) X(FileUnchanged) X(UploadFailedCount)   \
  X(FileIneligible) X(FileUnknown) X(ReparsePointSkipped) X(SpecialFilesSkipped) X(InvalidEncodingSkipped) \
  X(LargeFileSkipped) X(SpecialFileAdded) X(SpecialFileModified) X(SpecialFileDeleted) X(SpecialFileMissed) \
  X(SpecialFileUnchanged) X(FilesSynced) X(FoldersSynced) X(SpecialFilesSynced) X(MaxWidth) X(MaxDepth)   \
  X(ScanRate) X(DataScan) X(FileModifiedPrevSize) X(DataDeleted) X(DataUnchanged)

// The scan statistics of one walk as atomics: scan workers, the batcher and
// the backup job's done worker count at the same time.
struct atomicStats {
  struct bucket {
    std::atomic<uint64_t> Count{0};
    std::atomic<uint64_t> Size{0};
  };
  using buckets = std::array<bucket, 6>;

  std::atomic<bool> ScanComplete{false};
  std::atomic<uint8_t> ScanType{static_cast<uint8_t>(types::ScanType::Full)};
#define SCREENER_DECLARE(n) std::atomic<uint64_t> n{0};
  SCREENER_COUNTERS(SCREENER_DECLARE)
#undef SCREENER_DECLARE
  std::atomic<int64_t> ScanDuration{0};
  std::atomic<bool> SnapshotSuccess{false};
  std::atomic<bool> IsSpecialFset{false};
  buckets FolderDistByAge, FileDistByAge, FileDistBySize, FileChangedDistByAge, FileChangedDistBySize;

  // A plain copy; figures taken while counting goes on may be from slightly
  // different moments.
  types::ScanStats Copy() const;
};

// Bucket indexes (the first bucket whose inclusive bound is not below).
size_t sizeBucket(uint64_t size);
size_t ageBucket(int64_t ageSeconds);
// Devices, sockets, pipes, links and reparse points.
bool isSpecialType(types::ObjType t);
// 0 for "" and "."; otherwise the number of "/"-separated parts.
uint64_t getLevel(std::string_view path);

// True when the error or one it wraps says the object does not exist.
bool isNotExist(const kit::Error& err);
// The item of a state-map row.
spec::ItemPtr itemFromRow(const fset::spec::Entry& row);
// Folder path joined with a name ("." joins to the name).
std::string joinName(const std::string& dir, const std::string& name);

// The conflict-check operation of an item.
conflictchecker::spec::ConflictCheckOperation operationOf(const spec::Item& item);
// True when the error or one it wraps is abortable.
bool isAbortable(const kit::Error& err);
// Reads the ACL into the item when the handler offers ACLs.
kit::Error populateACLInItemIfMetaV2(metaio::MetaIOHandler* h, spec::Item& item);
// Storage path of a relative path: destination joined with it, cleaned.
std::string joinClean(std::string_view base, std::string_view rel);

class refScreener;

class refWalk {
 public:
  refWalk(refScreener* s, std::shared_ptr<types::LookupCache> cache, std::shared_ptr<logger::MissedFileView> mlog);
  ~refWalk();
  refWalk(const refWalk&) = delete;
  refWalk& operator=(const refWalk&) = delete;

  // ---- per-item decisions ----
  types::ChType detectChangeType(const std::string& relPath, std::string_view srcMetaCD,
                                 std::string_view storedMetaCD, std::string_view srcDataCD,
                                 std::string_view storedDataCD);
  bool isFilteredOut(const std::string& relPath, const types::DirEntry& entry);
  void sendItem(spec::ItemPtr item);
  bool skipLargeFile(const spec::Item& item);
  kit::Error populateMimeType(const std::string& relPath, types::ObjType type, types::EntryFlag flag,
                              types::ActiveAttr& attrs);
  // size -1: none known.
  void handleEntryErr(const kit::Error& err, const std::string& relPath, types::ObjType type, int64_t size,
                      const std::string& text);
  bool isSkipEntryErr(const kit::Error& err) const;
  void handleTelemetryForSkippedEntryErr(const kit::Error& err, const std::string& relPath, types::ObjType type,
                                         const std::string& text);
  void handleTelemetryAndLoggingForEntryErr(const kit::Error& err, const std::string& relPath, types::ObjType type,
                                            int64_t size, const std::string& text);
  void updateMissedItemTelemetry(const types::DirEntry& entry);
  void handleSmapErr(const kit::Error& err);

  // ---- statistics ----
  void populateTelemetryStats(const spec::Item& item);
  void upFileBucketTelemetry(const spec::Item& item);
  void upChFileBucketTelemetry(const spec::Item& item);
  void upFolderBucketTelemetry(const spec::Item& item);
  void upEmptyDirBucketTelemetry(const spec::Item& item);
  void updateEmptyDirTelemetry(const spec::Item& item);
  void updateUnchangedItemTelemetry(const spec::Item& item);
  void updateMaxWidthAndDepth(uint64_t width, uint64_t depth);
  // Duration and rate since the walk's start.
  void refreshRunningFigures();

  // ---- batching ----
  // Starts the batcher on its own thread (joined by joinThreads).
  kit::Error startBatcher();
  void consumeItemCh();
  void processItemsList(spec::ItemList items);
  kit::Result<spec::ItemList> addInTlog(const spec::ItemList& items);
  kit::Error waitForUpload();

  // ---- folder walk ----
  void folderWalk();
  kit::Error spawnWorkers();
  void scanWorkers();
  void doProcessDir(const std::string& dir);
  void processDir(const std::string& dir);
  void processDirPaged(const std::string& dir);
  // processDirPaged when paged listing is asked for, else processDir.
  void processFolder(const std::string& dir);
  kit::Error validateSourceEntry(const std::string& dir, const types::DirEntry& entry, const std::string& prev);
  // The source item, or none when the entry is skipped.
  spec::ItemPtr processSourceEntry(const std::string& dir, types::DirEntry& entry, std::string& prev);
  // The examined source item (none when it failed or was absent) and an error.
  std::pair<spec::ItemPtr, kit::Error> processEntry(spec::ItemPtr src, spec::ItemPtr stored);
  void postProcessItem(const spec::ItemPtr& item, const kit::Error& err);
  void processFolderDelete(spec::ItemPtr folder);
  void handleDeleteFset();
  // ---- empty-folder mode ----
  void scanWorkersV2();
  void doRecursiveProcessDir(const spec::ItemPtr& dir);
  void recursiveProcessDirWrapper(const spec::ItemPtr& dir);
  // Whether the folder (and every folder under it that was worked here)
  // holds nothing after filtering; folders of such a tree are deleted.
  bool recursiveProcessDir(const spec::ItemPtr& dir);
  void deleteEmptyDir(const spec::ItemPtr& dir);
  void updateBucketTelemetry(const spec::Item& item);
  kit::Error deleteInflightAndFailed();
  void handleListDirErr(const std::string& dir, const kit::Error& err);
  void handleCheckpointDBErr(const std::string& path, const kit::Error& err);
  void deleteFromCheckpoint(const std::string& path);
  kit::Result<spec::ItemPtr> sendBaseFsetDirectory();

  // ---- walk driver ----
  void startWalk();
  kit::Error validateWalkerInstance();
  kit::Result<types::ScanType> doPreWalkAndGetScanType();
  kit::Result<bool> preWalkProcessing(bool fullScan);
  kit::Error updateSnapShotAndIOPath();
  bool isFullScan();
  void wait();
  // Starts fn as one of the walk's threads (joined by joinWorkers).
  kit::Error startThread(const char* name, std::function<void()> fn);
  kit::Error startCompletion(std::function<void()> fn);
  // Joins every thread of the walk but the completion task.
  void joinWorkers();

  // ---- recovery of in-flight and failed rows ----
  struct sourceInfo {
    spec::ItemPtr item;
    bool present = false;
    fset::spec::UncommitedEntry entry;
  };
  kit::Error processInFlightAndFailed(types::ScanType scanType);
  struct inFlightState {
    spec::ItemList present, gone;
  };
  kit::Result<inFlightState> getInFlightItemsWithSourceState(const std::vector<fset::spec::UncommitedEntry>& entries);
  kit::Result<spec::ItemList> getFailedDeletedItems();
  std::pair<sourceInfo, kit::Error> getItemWithSourceInfo(const fset::spec::UncommitedEntry& entry);
  kit::Error processInFlightPresentItems(const spec::ItemList& items);
  kit::Error processFailedPresentItems();
  std::pair<sourceInfo, kit::Error> handleFilteredOutItem(const fset::spec::UncommitedEntry& entry);

  // ---- change-list walk ----
  void changeListWalk();
  kit::Error populateIncrementalDB();
  kit::Error addChangeListEntries(metaio::IChangeListItr& it);
  kit::Error addForceResyncEntries(metaio::IPathResyncItr& it);
  kit::Error buildRemovedRenameSourceMap();
  // Whether an ancestor of the path (not the path) is a removed rename source.
  bool checkRemovedRenameSourceMap(const std::string& path);
  kit::Error processChangeList();
  void processDeleteChangeListEntry(const incrementaldb::spec::Entry& entry);
  void processAddModifyChangeListEntry(const incrementaldb::spec::Entry& entry);
  void processParent(const std::string& path);
  kit::Error addParentRecursively(const std::string& path);
  void processDeletion(const std::optional<fset::spec::Entry>& row, bool recursive);
  // The translated path and whether it differs from the given one.
  std::pair<std::string, bool> translatePath(const std::string& path);
  void handleLookupError(const std::string& path, const std::optional<fset::spec::Entry>& row, const kit::Error& err);
  void walkRenamedFolder(const spec::ItemPtr& item);
  std::shared_ptr<incrementaldb::spec::IncrementalTree> changeListStore();
  // Lookup-cache keys are storage paths: the set's destination joined with
  // the relative folder path.
  std::string lookupKey(const std::string& relPath) const;
  bool handledInJob(const std::string& relPath);
  void markHandled(const std::string& relPath, bool handled);

  // ---- lifecycle ----
  void abort();
  bool aborted() const;
  void joinThreads();

  // Paths for logs and the storage side.
  std::string sourcePath(std::string_view rel) const;
  const std::string& fsetName() const;

  // Fields in the order of the walk's record.
  uint32_t scanWorkersCount = 0;
  std::atomic<bool> isEstimateWalk{false};
  std::shared_ptr<metaio::IChangeListHandler> changeListHandle;
  std::shared_ptr<metaio::ISnapshotHandler> snapshotHandle;
  std::shared_ptr<metaio::MetaIOHandler> metaHandle;
  std::shared_ptr<metaio::IChangeListPathTranslator> changeListPathTranslatorHandle;
  std::shared_ptr<metaio::IFileIDHandler> fileIDHandler;
  uint32_t batchSize = 0;
  kit::Duration batchTime{0};
  atomicStats telemetry;
  bool forceScan = false;
  refScreener* screener = nullptr;
  kit::Chan<kit::Unit> abortCh;
  std::shared_ptr<logger::MissedFileView> mLogger;
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<logger::ProgressLog> progressLogger;
  kit::Chan<spec::ItemPtr> itemCh;
  kit::WaitGroup itemWg;
  kit::WaitGroup doneWg;
  kit::Chan<std::string> dirCh;
  kit::Chan<spec::ItemPtr> dirItemCh;
  kit::WaitGroup dirWg;
  kit::WaitGroup walkWg;
  kit::Once once;
  std::mutex tmLock;
  std::shared_ptr<types::FsetEntry> fset;
  std::atomic<int64_t> startTime{0};
  std::shared_ptr<filter::Filter> filter;
  std::atomic<bool> startConsumerChLogger{false};
  std::set<std::string> processedEntry;
  kit::Chan<bool> isLiveBackupCh;
  std::shared_ptr<metaio::IForceResyncHandler> forceResyncHandle;
  std::shared_ptr<types::LookupCache> dirLookupCache;
  std::set<std::string> removedRenameSourceMap;
  // Items the batcher has taken off the item queue (lets tests know it is
  // idle again before they move the clock).
  std::atomic<uint64_t> itemsTaken{0};
  // Rows per change-list write and between progress lines of the recovery.
  size_t failedWriteSize = 1024;
  // Change-list entries between two progress lines of a pass.
  uint64_t changeListProgressEvery = 100000;

 private:
  // Works off dir and the folders that met a full queue on this thread.
  void runFolders(const std::string& dir);
  void runFolderItems(const spec::ItemPtr& dir);
  // One folder's merge in the empty-folder mode; false when the folder
  // could not be worked (abort, pause abort, listing or state-map failure).
  struct emptyDirMerge {
    bool sourceEmpty = false;
    bool hasContent = false;
    spec::ItemList subfolders;
  };
  bool mergeForEmptyDir(const spec::ItemPtr& dir, emptyDirMerge& out);

  kit::Thread batcher_;
  kit::Thread completion_;
  std::vector<kit::Thread> threads_;  // start-up, scan workers, estimate consumer
  std::mutex threadsMu_;
};

class refScreener final : public spec::Screener {
 public:
  refScreener() = default;
  ~refScreener() override;
  refScreener(const refScreener&) = delete;
  refScreener& operator=(const refScreener&) = delete;

  // ---- the interface ----
  void Abort() override;
  kit::Error Clean() override;
  kit::Error Close() override;
  kit::Error DoneBatch(const spec::ItemList& items) override;
  std::pair<types::ScanStats, kit::Error> Estimate() override;
  kit::Error GetError() override;
  kit::Result<spec::JournalAndSnapState> GetJournalAndSnapState() override;
  kit::Result<spec::ItemList> GetSelectiveDeletionItems() override;
  kit::Result<std::shared_ptr<screener::spec::SMAPCrud>> GetSmapHandle() override;
  types::ScanStats GetStats() override;
  bool IsLiveBackup() override;
  spec::ItemList NextBatch() override;
  void Pause() override;
  void Resume() override;
  kit::Error WaitForConflict(uint64_t seqID) override;
  void Walk() override;

  // ---- inside the screener ----
  kit::Result<uint64_t> registerWithConflictChecker(const std::string& relPath,
                                                    conflictchecker::spec::ConflictCheckOperation op);
  kit::Error releaseConflictChecker(uint64_t seqID, const kit::Error& itemErr);
  void abortScreenerWithErr(const kit::Error& err);
  void setErr(const kit::Error& err);
  bool isSkipEntryErr(const kit::Error& err) const;

  // Fields in the order of the screener's record.
  spec::Params params;
  kit::Chan<spec::ItemList> itemListCh;
  std::shared_ptr<refWalk> estimator;
  std::shared_ptr<refWalk> walker;
  std::shared_ptr<fset::spec::Fset> smap;
  kit::Once abortOnce;
  std::mutex errMu;
  kit::Error err;
  std::shared_ptr<conflictchecker::spec::ConflictChecker> conflictChecker;
  std::shared_ptr<checkpoint::spec::Checkpoint> chkpoint;
  bool startFromCheckpoint = false;
  bool useChkpoint = false;
  types::WalkType walkType = types::WalkType::PathWalk;
  std::shared_ptr<pauser::pauser> pauser;
  std::shared_ptr<spec::FileSyncInfo> fileSyncer;
  bool liveBackupOnSnapshotError = false;
  std::mutex screenerLock;
  std::atomic<bool> isLiveBackup{true};
  bool preWalkDone = false;
  bool failedPresentProcessed = false;
  bool populateIncDBDone = false;
  std::atomic<uint8_t> scanType{static_cast<uint8_t>(types::ScanType::Full)};
  std::shared_ptr<kit::WaitGroup> estimateEndWg;
  std::shared_ptr<types::MimeDetector> mimeDetector;
  std::shared_ptr<types::SelectiveDeletionHandler> selectiveDeletionHandler;
  bool skipSMapBasedDeletions = false;

  std::mutex incMu;  // guards incrementalDB
  std::shared_ptr<incrementaldb::spec::IncrementalTree> incrementalDB;
  // Whether Estimate ran, or the walk's end stopped waiting for it.
  std::mutex estimateMu;
  bool estimateStarted = false;
  bool estimateGivenUp = false;
  bool hasMimeTypes = false;  // the content rule lists MIME types
  // Drops the change-list store, when open.
  void dropIncrementalDB(refWalk& w);

  // The estimate's own record when the source path changed (owned here).
  std::shared_ptr<refScreener> estimateRecord;
  // Copies of the set's fixed texts, read for every item.
  std::string fsetName, fsetSourcePath, fsetDestPath;
  // The metadata handler's comparer of older detectors, when it has one.
  metaio::LegacyMetaCDComparator* legacyComparer = nullptr;
};

// Builds one walk over the record.
std::shared_ptr<refWalk> getWalkerInstance(refScreener* s, std::shared_ptr<types::LookupCache> cache,
                                           std::shared_ptr<logger::MissedFileView> mlog);

// The refusal text of a parameter record, or no error.
kit::Error validateParams(const spec::Params* params);

}  // namespace screener
