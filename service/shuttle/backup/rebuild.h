// State-map rebuild from the server's listing (see rebuild.cpp).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup.h"
#include "kit/chan.h"
#include "kit/result.h"
#include "kit/thread.h"
#include "lumarc/backup_op.h"
#include "smap/spec.h"

namespace backup {

// One writer's pending batch.
struct entries {
  std::vector<std::shared_ptr<lumarc::MapQnObjOp>> qnObjItems;
  std::vector<fset::spec::Entry> smapEntries;
  std::vector<fset::spec::UncommitedEntry> inflightEntries;
  std::vector<fset::spec::UncommitedEntry> failedEntries;
};

// The rows one object yields.
struct mapEntry {
  std::optional<fset::spec::Entry> smapEntry;
  std::optional<fset::spec::UncommitedEntry> failedEntry;
  std::optional<fset::spec::UncommitedEntry> inflightEntry;
};

// "/set/x" -> "/set"; an object at or above the root gives "".
std::string getDestPathHandle(const std::string& path);
// The object's path inside its set, cleaned; none for a path that is not
// strictly inside the set or would climb out of it.
std::optional<std::string> setRelativePath(const std::string& objPath, const std::string& destPath);

struct smapRebuildObj {
  backupJob* b = nullptr;
  std::shared_ptr<logger::Logger> logger;
  kit::Chan<bool> abortCh;
  size_t bulkInsertSize = 1000;
  std::map<std::string, kit::Chan<std::shared_ptr<lumarc::MapQnObjOp>>> smapWriterChan;
  std::mutex errMu;
  kit::Error err;  // the first one, under errMu
  // Cloud hash-cache mode: block files' hash-cache files go back to the cloud
  // copy through a small pool of sync workers fed by hcSyncCh.
  bool cloudHC = false;
  std::string hcacheConfigDir;
  std::shared_ptr<spec::HCBL> hcSyncer;
  kit::Chan<std::string> hcSyncCh{0};
  std::vector<kit::Thread> hcSyncWorkers;

  void setError(const kit::Error& e);
  kit::Error error();
  bool aborted() const;
  void reader(lumarc::QnObjChannelOp& stream);
  kit::Error sendQnObj(const std::string& destPath, std::unique_ptr<lumarc::MapQnObjOp>& obj);
  kit::Error skipOrphanQnObj(const std::string& destPath, lumarc::MapQnObjOp& obj);
  void drainObjChan(lumarc::QnObjChannelOp& stream, const kit::Error& e);
  void writer(const std::string& destPath, const spec::FsetHelper& h,
              kit::Chan<std::shared_ptr<lumarc::MapQnObjOp>> ch);
  kit::Result<mapEntry> processQnObj(lumarc::MapQnObjOp& obj, const std::string& destPath, const spec::FsetHelper& h);
  kit::Result<std::pair<std::optional<fset::spec::Entry>, std::optional<fset::spec::UncommitedEntry>>>
  getEntryFromQnObj(const std::string& rel, lumarc::MapQnObjOp& obj);
  void writerPostProcess(entries& batch, screener::spec::SMAPCrud& smap, const std::string& destPath,
                         uint64_t cumulative);
  void dumpStats(const std::string& destPath);
  kit::Error setBlobChecksum(lumarc::MapQnObjOp& obj, fset::spec::Entry& e);
  // Asks the engine for the path's hash-cache file and queues it for the sync
  // workers; false when the job aborted first.
  kit::Result<bool> queueHCFile(const std::string& path);
  kit::Error spawnHCSyncWorker(uint32_t count);
  void hcSyncWorker();
  // Closes the name queue and waits for the workers.
  void stopHCSyncWorkers();
};

}  // namespace backup
