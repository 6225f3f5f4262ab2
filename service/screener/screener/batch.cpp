// The road of an item from the walk's item queue to the backup job and back:
// conflict registration, batches cut by count or idle time, in-flight rows
// written before a batch leaves, and the acknowledgement.
#include <chrono>
#include <cstdio>
#include <string>

#include "logger/panichandler.h"
#include "screener/internal.h"
#include "types/utils.h"

namespace screener {

namespace {

using fset::spec::Entry;
using fset::spec::UncommitedEntry;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(kit::Now().time_since_epoch()).count();
}

void add(std::atomic<uint64_t>& c, uint64_t n) {
  if (n) c.fetch_add(n, std::memory_order_relaxed);
}

Entry committedEntry(const spec::Item& item) {
  Entry e;
  e.Path = item.RelativePath;
  e.FileID = item.FileID;
  e.Type = item.ObjType;
  e.SyncMethod = item.SyncMethod;
  e.MTime = item.Stat.MTime;
  e.Size = item.Stat.Size;
  e.MetaCD = item.MetaChDetector;
  e.DataCD = item.DataChDetector;
  return e;
}

}  // namespace

conflictchecker::spec::ConflictCheckOperation operationOf(const spec::Item& item) {
  using Op = conflictchecker::spec::ConflictCheckOperation;
  const bool del = item.ChType == types::ChType::Deleted;
  if (item.ObjType == types::ObjType::Folder) return del ? Op::FolderDelete : Op::FolderChange;
  return del ? Op::FileDelete : Op::FileChange;
}

bool isAbortable(const kit::Error& err) {
  for (kit::Error e = err; e; e = e.Unwrap()) {
    if (auto* c = dynamic_cast<const types::ConflictCheckerError*>(e.Get()); c && c->IsAbortable()) return true;
  }
  return false;
}

void refWalk::consumeItemCh() {
  ostrand::panichandler::PanicHandler(logger.get(), [&] {
    spec::ItemList batch;
    batch.reserve(batchSize);
    // Items counted at their send and not cut into a batch: on an abort they
    // never will be, so their counts are settled here.
    auto settle = [&](size_t n) {
      doneWg.Add(-static_cast<int>(n));
      itemWg.Add(-static_cast<int>(n));
    };
    auto cut = [&] {
      spec::ItemList b;
      b.swap(batch);
      batch.reserve(batchSize);
      processItemsList(std::move(b));
    };
    for (;;) {
      if (screener->pauser->EnforceOrAbort("consumeItemCh", abortCh) || aborted()) {
        logger->Info({"message", "Aborting item channel consumer", "Fset", fsetName()});
        settle(batch.size());
        break;
      }
      kit::Timer timer(batchTime);
      kit::RecvCase<spec::ItemPtr> in(itemCh);
      kit::RecvCase<kit::Time> idle(timer.C());
      kit::RecvCase<kit::Unit> ab(abortCh);
      const int picked = kit::Select(in, idle, ab);
      timer.Stop();
      if (picked == 2) {
        logger->Info({"message", "Aborting item channel consumer", "Fset", fsetName()});
        settle(batch.size());
        break;
      }
      if (picked == 1) {
        if (startConsumerChLogger.load()) {
          char secs[32];
          std::snprintf(secs, sizeof secs, "%0.2f", std::chrono::duration<double>(batchTime).count());
          logger->Debug({"message", "No change received from scanner in last " + std::string(secs) + " seconds",
                         "Fset", fsetName()});
        }
        if (!batch.empty()) cut();
        continue;
      }
      if (!in.ok) break;  // closed: the walk's end saw itemWg at zero, so the batch is empty
      spec::ItemPtr item = std::move(in.value);
      if (!item->Err && !(item->Flag & types::Checkpoint)) {
        auto seq = screener->registerWithConflictChecker(item->RelativePath, operationOf(*item));
        if (!seq.ok()) {
          screener->setErr(kit::Wrap(seq.error(), "failed to register with conflict checker"));
          abort();
          settle(batch.size() + 1);
          itemsTaken.fetch_add(1);
          break;
        }
        item->CCSeqID = *seq;
        populateTelemetryStats(*item);
      }
      batch.push_back(std::move(item));
      if (batch.size() >= batchSize) cut();
      itemsTaken.fetch_add(1);
    }
    const int64_t d = nowSeconds() - startTime.load();
    telemetry.ScanDuration.store(d);
    if (d > 0) {
      telemetry.ScanRate.store((telemetry.FileScanned.load() + telemetry.FolderScanned.load()) /
                               static_cast<uint64_t>(d));
    }
    telemetry.ScanComplete.store(true);
    screener->itemListCh.Close();
    logger->Info({"message", "Exiting item channel consumer", "Fset", fsetName()});
  });
}

void refWalk::processItemsList(spec::ItemList items) {
  const size_t n = items.size();
  size_t handedOut = 0;
  auto out = addInTlog(items);
  if (out.ok() && !out->empty()) {
    const size_t k = out->size();
    bool sent = false;
    if (!aborted()) {
      kit::SendCase<spec::ItemList> put(screener->itemListCh, std::move(*out));
      kit::RecvCase<kit::Unit> ab(abortCh);
      sent = kit::Select(put, ab) == 0 && put.ok;
    }
    if (sent) {
      handedOut = k;
    } else {
      logger->Info({"message", "Abort detected before sending items to shuttle", "Fset", fsetName()});
    }
  }
  // doneWg first: once itemWg is zero, doneWg counts exactly what the job holds.
  doneWg.Add(-static_cast<int>(n - handedOut));
  itemWg.Add(-static_cast<int>(n));
}

kit::Result<spec::ItemList> refWalk::addInTlog(const spec::ItemList& items) {
  spec::ItemList out;
  out.reserve(items.size());
  std::vector<UncommitedEntry> inFlight, failed;
  std::vector<std::string> markers;
  for (const auto& item : items) {
    if (item->Err) {
      failed.push_back(UncommitedEntry{item->RelativePath, 1, item->ObjType, {}, {}, {}});
    } else if (item->Flag & types::Checkpoint) {
      markers.push_back(item->RelativePath);
    } else {
      out.push_back(item);
      inFlight.push_back(UncommitedEntry{item->RelativePath, 0, item->ObjType, {}, {}, {}});
    }
  }
  if (!inFlight.empty()) {
    if (auto e = screener->smap->AddInFlight(inFlight)) {
      handleSmapErr(e);
      return e;
    }
  }
  if (!failed.empty()) {
    if (auto e = screener->smap->Fail(failed)) {
      handleSmapErr(e);
      return e;
    }
  }
  if (screener->useChkpoint && screener->chkpoint) {
    for (const auto& m : markers) {
      if (auto e = screener->chkpoint->Delete(m)) {
        logger->Error({"Error", "Error from checkpoint module", "EstimateWalk", isEstimateWalk.load(), "Fset",
                       fsetName(), "Cause", e});
        screener->setErr(e);
        abort();
        return e;
      }
    }
  }
  return out;
}

kit::Error refWalk::waitForUpload() {
  bool done = false;
  if (!aborted()) {
    kit::RecvCase<kit::Unit> zero(doneWg.Zero());
    kit::RecvCase<kit::Unit> ab(abortCh);
    done = kit::Select(zero, ab) == 0;
  }
  if (done) return nullptr;
  logger->Info({"message", "Received abort. Not wating for tLogProcessing", "EstimateWalk", isEstimateWalk.load(),
                "Fset", fsetName()});
  return kit::New("Received abort");
}

spec::ItemList refScreener::NextBatch() {
  auto b = itemListCh.Recv();
  if (!b) return {};
  return std::move(*b);
}

kit::Result<uint64_t> refScreener::registerWithConflictChecker(const std::string& relPath,
                                                              conflictchecker::spec::ConflictCheckOperation op) {
  const std::string path = joinClean(fsetDestPath, relPath);
  if (!conflictChecker) return kit::New("conflict checker cannot be nil");
  auto seq = conflictChecker->OpenOp(path, op);
  if (!seq.ok()) {
    params.Logger->Error({"Error", "Failed to register with conflict checker", "File", path, "Fset", fsetName, "Cause",
                          seq.error()});
    return seq.error();
  }
  return *seq;
}

kit::Error refScreener::releaseConflictChecker(uint64_t seqID, const kit::Error& itemErr) {
  auto e = conflictChecker->CloseOp(seqID, itemErr ? 1 : 0);
  if (e) {
    params.Logger->Error({"Error", "Failed to release conflict checker", "SeqID", seqID, "Fset", fsetName, "Cause", e});
  }
  return e;
}

kit::Error refScreener::WaitForConflict(uint64_t seqID) {
  auto e = conflictChecker->GetClearance(seqID);
  if (!e) return nullptr;
  params.Logger->Error(
      {"Error", "Failed to get clearance from conflict checker", "SeqID", seqID, "Fset", fsetName, "Cause", e});
  if (isAbortable(e)) {
    setErr(e);
    Abort();
  }
  return e;
}

kit::Error refScreener::DoneBatch(const spec::ItemList& items) {
  const size_t n = items.size();
  struct settle {
    refWalk* w;
    size_t n;
    ~settle() { w->doneWg.Add(-static_cast<int>(n)); }
  } settleOnExit{walker.get(), n};

  // Every operation is released even after a failure: one left open would
  // hold every later operation on its path until the checker shuts down.
  kit::Error releaseErr;
  for (const auto& item : items) {
    if (auto e = releaseConflictChecker(item->CCSeqID, item->Err); e && !releaseErr) releaseErr = e;
  }
  if (releaseErr) return releaseErr;

  std::vector<UncommitedEntry> failed, skipped;
  std::vector<Entry> deleted, updated;
  uint64_t foldersSynced = 0, filesSynced = 0, specialSynced = 0, folderMissed = 0, fileMissed = 0,
           specialMissed = 0, fileSkipped = 0, folderSkipped = 0, specialSkipped = 0, emptyDirDeletes = 0,
           uploadFailed = 0;
  auto& tm = walker->telemetry;

  for (const auto& ip : items) {
    const spec::Item& item = *ip;
    if (item.Aborted) continue;  // its in-flight row stays for the next walk
    Entry entry = committedEntry(item);
    if (item.Err) {
      UncommitedEntry ue{item.RelativePath, 2, item.ObjType, {}, {}, {}};
      const std::string src = joinClean(fsetSourcePath, item.RelativePath);
      if (isSkipEntryErr(item.Err)) {
        skipped.push_back(std::move(ue));
        if (item.ObjType == types::ObjType::Folder) {
          ++folderSkipped;
        } else if (item.ObjType == types::ObjType::RegularFile) {
          ++fileSkipped;
        } else if (isSpecialType(item.ObjType)) {
          ++specialSkipped;
        }
      } else if (utils::IsSkippableError(item.Err)) {
        if (params.SkipFileLogger) params.SkipFileLogger->Log(src, std::to_string(item.Stat.Size), item.Err);
        failed.push_back(std::move(ue));
        ++fileSkipped;
      } else {
        if (params.MLogger) params.MLogger->Log(src, std::to_string(item.Stat.Size), item.Err);
        if (item.ObjType == types::ObjType::Folder) {
          ++folderMissed;
        } else if (item.ObjType == types::ObjType::RegularFile) {
          ++fileMissed;
        } else if (isSpecialType(item.ObjType)) {
          ++specialMissed;
        } else {
          params.Logger->Error(
              {"message", "Invalid object type " + std::string(types::String(item.ObjType)), "Fset", fsetName});
        }
        failed.push_back(std::move(ue));
        ++uploadFailed;
      }
      continue;
    }
    params.Logger->Debug({"message", "Item Synced", "Path", item.RelativePath, "Type", types::String(item.ObjType),
                          "Operation", types::String(item.ChType), "Fset", fsetName});
    if (fileSyncer) {
      fileSyncer->Info(spec::ItemSyncInfo{fsetName, fsetSourcePath, item.RelativePath, item.ObjType, item.ChType,
                                          item.Stat.Size, item.Stat.PrevSize});
    }
    if (item.ChType == types::ChType::Deleted) {
      deleted.push_back(std::move(entry));
      if (item.Flag & types::EmptyDir) ++emptyDirDeletes;
      continue;
    }
    entry.Cksum = item.NewCksum;
    updated.push_back(std::move(entry));
    if (item.ObjType == types::ObjType::Folder) {
      ++foldersSynced;
    } else if (item.ObjType == types::ObjType::RegularFile) {
      ++filesSynced;
    } else if (isSpecialType(item.ObjType)) {
      ++specialSynced;
    } else {
      params.Logger->Error({"message", "Invalid ObjType type for item", "ObjType", types::String(item.ObjType), "Fset",
                            fsetName});
    }
  }

  auto storeFailure = [&](const char* text, const kit::Error& e) {
    params.Logger->Error({"Error", text, "Fset", fsetName, "Cause", e});
    Abort();
    return e;
  };
  std::vector<UncommitedEntry> toFail = failed;
  toFail.insert(toFail.end(), skipped.begin(), skipped.end());
  if (!toFail.empty()) {
    if (auto e = smap->Fail(toFail)) return storeFailure("Error in inserting failed entries in smap", e);
  }
  add(tm.UploadFailedCount, uploadFailed);
  if (!skipped.empty()) {
    if (auto e = smap->DeleteFailed(skipped)) return storeFailure("Error in deleting skipped entries from failed", e);
  }
  if (!deleted.empty()) {
    if (auto e = smap->Delete(deleted)) return storeFailure("Error in deleting entries from smap", e);
  }
  add(tm.FoldersSynced, foldersSynced);
  if (emptyDirDeletes) tm.FoldersSynced.fetch_sub(emptyDirDeletes, std::memory_order_relaxed);
  add(tm.FilesSynced, filesSynced);
  add(tm.SpecialFilesSynced, specialSynced);
  add(tm.FolderMissed, folderMissed);
  add(tm.FileMissed, fileMissed);
  add(tm.SpecialFileMissed, specialMissed);
  add(tm.FileSkipped, fileSkipped);
  add(tm.FolderSkipped, folderSkipped);
  add(tm.SpecialFilesSkipped, specialSkipped);
  if (!updated.empty()) {
    if (auto e = smap->Done(updated)) return storeFailure("Error in updating entries in smap", e);
  }
  return nullptr;
}

}  // namespace screener
