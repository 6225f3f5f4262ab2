// The full folder walk: every folder listed on the source, merged with the
// state map's rows of the same folder, changes sent as items. Nothing here
// recurses along the folder depth: folders that meet a full queue wait on the
// finding thread's own list, and folder deletions keep an explicit stack.
#include <algorithm>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "logger/panichandler.h"
#include "metaio/metaio.h"
#include "screener/internal.h"
#include "types/utils.h"

namespace screener {

namespace {

// The folders waiting on this thread for a free worker; set while the
// thread works off a folder it took or found.
thread_local std::vector<std::string>* tlPending = nullptr;
// The same for folder items of the empty-folder mode.
thread_local spec::ItemList* tlPendingItems = nullptr;

void inc(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::string joinName(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return dir + "/" + name;
}

spec::ItemPtr itemFromRow(const fset::spec::Entry& row) {
  auto i = std::make_shared<spec::Item>();
  i->MetaChDetector = row.MetaCD;
  i->DataChDetector = row.DataCD;
  i->SyncMethod = row.SyncMethod;
  i->RelativePath = row.Path;
  i->ObjType = row.Type;
  i->FileID = row.FileID;
  i->Stat.MTime = i->Stat.PrevMTime = row.MTime;
  i->Stat.Size = i->Stat.PrevSize = row.Size;
  i->OldCksum = row.Cksum;
  return i;
}

kit::Result<spec::ItemPtr> refWalk::sendBaseFsetDirectory() {
  auto root = metaHandle->LookupPath(std::string(types::BaseFsetDirectoryPath), false);
  if (root.err) return kit::Wrap(root.err, "error from LookupPath of root dir");
  if (isSpecialType(root.value.Type)) telemetry.IsSpecialFset.store(true);
  auto item = std::make_shared<spec::Item>();
  item->SyncMethod = spec::SyncMethodFolder;
  item->ChType = types::ChType::Added;
  item->RelativePath = std::string(types::BaseFsetDirectoryPath);
  item->ObjType = types::ObjType::Folder;
  item->Stat.MTime = root.value.FileInfo.Stat.Mtime;
  item->Stat.PrevMTime = fset->GetPrevMtime();
  item->Attr = root.value.FileInfo.Attrs;
  item->Flag = types::SkipBatchWait;
  if (auto e = populateACLInItemIfMetaV2(metaHandle.get(), *item)) return kit::Wrap(e, "error from GetACL of root dir");
  sendItem(item);
  return item;
}

void refWalk::folderWalk() {
  startConsumerChLogger = true;
  logger->Info({"message", "Starting folder walk", "Path", fset->Info().IOPath, "EstimateWalk", isEstimateWalk.load(),
                "Fset", fsetName()});
  if (screener->useChkpoint && screener->startFromCheckpoint && screener->chkpoint) {
    logger->Info({"message", "Valid checkpoint found, using it", "Fset", fsetName()});
    std::vector<std::string> pending;
    if (auto e = screener->chkpoint->List(&pending)) {
      logger->Error({"message", "Error from listing from checkpoint", "EstimateWalk", isEstimateWalk.load(), "Fset",
                     fsetName(), "Cause", e});
      screener->setErr(e);
      return;
    }
    if (pending.empty()) {
      logger->Info({"message", "Checkpoint found walk already completed, upload is remaining", "Fset", fsetName()});
    }
    for (const auto& d : pending) {
      logger->Info({"message", "Got entry from checkpoint", "Folder", d, "EstimateWalk", isEstimateWalk.load(), "Fset",
                    fsetName()});
      doProcessDir(d);
    }
    return;
  }
  auto root = sendBaseFsetDirectory();
  if (!root.ok()) {
    logger->Error({"message", "Error in sending base fset directory", "EstimateWalk", isEstimateWalk.load(), "Fset",
                   fsetName(), "Cause", root.error()});
    screener->setErr(root.error());
    return;
  }
  if (screener->params.SkipEmptyDir) {
    doRecursiveProcessDir(*root);
  } else {
    doProcessDir(std::string(types::BaseFsetDirectoryPath));
  }
}

kit::Error refWalk::spawnWorkers() {
  logger->Info({"message", "Spawning scan workers", "Count", scanWorkersCount, "Fset", fsetName(), "EstimateWalk",
                isEstimateWalk.load()});
  for (uint32_t i = 0; i < scanWorkersCount; ++i) {
    auto e = screener->params.SkipEmptyDir ? startThread("screener-scan", [this] { scanWorkersV2(); })
                                           : startThread("screener-scan", [this] { scanWorkers(); });
    if (e) return e;
  }
  return nullptr;
}

void refWalk::scanWorkers() {
  for (;;) {
    if (aborted()) break;
    kit::RecvCase<std::string> in(dirCh);
    kit::RecvCase<kit::Unit> ab(abortCh);
    if (kit::Select(in, ab) == 1) break;
    if (!in.ok) return;  // the walk's end closed the queue
    runFolders(in.value);
  }
  logger->Info({"message", "Aborting scan worker", "EstimateWalk", isEstimateWalk.load(), "Fset", fsetName()});
}

void refWalk::runFolders(const std::string& dir) {
  std::vector<std::string> pending;
  tlPending = &pending;
  processFolder(dir);
  while (!pending.empty()) {
    std::string next = std::move(pending.back());
    pending.pop_back();
    if (aborted()) {
      dirWg.Done();  // settled: an aborted walk lists no more folders
      continue;
    }
    if (dirCh.TrySend(next)) continue;
    processFolder(next);
  }
  tlPending = nullptr;
}

void refWalk::doProcessDir(const std::string& dir) {
  if (screener->useChkpoint && !isEstimateWalk.load() && screener->chkpoint) {
    if (auto e = screener->chkpoint->Add(dir)) {
      handleCheckpointDBErr(dir, e);
      return;
    }
  }
  dirWg.Add(1);
  if (aborted()) {
    dirWg.Done();
    logger->Info({"message", "Received abort. Not enqueing the directory", "EstimateWalk", isEstimateWalk.load(),
                  "Fset", fsetName()});
    return;
  }
  if (dirCh.TrySend(dir)) return;
  logger->Debug({"message", "dir channel is full, no worker is free", "EstimateWalk", isEstimateWalk.load()});
  if (tlPending) {
    tlPending->push_back(dir);
  } else {
    runFolders(dir);
  }
}

kit::Error refWalk::validateSourceEntry(const std::string& dir, const types::DirEntry& entry,
                                        const std::string& prev) {
  if (entry.Name.empty()) {
    return kit::New("entry of type " + std::string(types::String(entry.Type)) + " with empty name found in directory " +
                    dir);
  }
  const std::string full = joinName(dir, entry.Name);
  if (full < prev) {
    return kit::New("found source entry in incorrect order, path: [" + full + "] prevSourcePath: [" + prev + "]");
  }
  return nullptr;
}

spec::ItemPtr refWalk::processSourceEntry(const std::string& dir, types::DirEntry& entry, std::string& prev) {
  const std::string full = joinName(dir, entry.Name);
  if (entry.Err && isSkipEntryErr(entry.Err)) {
    handleTelemetryForSkippedEntryErr(entry.Err, full, entry.Type, "Error in scanning");
    return nullptr;
  }
  if (full == prev) {
    handleTelemetryAndLoggingForEntryErr(kit::New("duplicate entry found in source list"), full, entry.Type,
                                         static_cast<int64_t>(entry.FileInfo.Stat.Size), "Error in scanning");
    return nullptr;
  }
  prev = full;
  if (screener->hasMimeTypes) {
    if (auto e = populateMimeType(full, entry.Type, entry.Flag, entry.FileInfo.Attrs)) {
      handleEntryErr(e, full, entry.Type, static_cast<int64_t>(entry.FileInfo.Stat.Size), "Error in detecting mime");
      return nullptr;
    }
  }
  if (isFilteredOut(full, entry)) return nullptr;
  auto i = std::make_shared<spec::Item>();
  i->MetaChDetector = entry.MetaChangeDetector.str();
  i->DataChDetector = entry.DataChangeDetector.str();
  i->RelativePath = full;
  i->ObjType = entry.Type;
  i->FileID = entry.FileID.str().empty() ? entry.FileInfo.GetFileID().str() : entry.FileID.str();
  i->Flag = entry.Flag;
  i->Attr = entry.FileInfo.Attrs;
  i->Stat.MTime = entry.FileInfo.Stat.Mtime;
  i->Stat.Size = entry.FileInfo.Stat.Size;
  i->Err = entry.Err;
  return i;
}

void refWalk::processDir(const std::string& dir) {
  struct lower {
    kit::WaitGroup& wg;
    ~lower() { wg.Done(); }
  } done{dirWg};
  if (screener->pauser->EnforceOrAbort("processDir of: " + dir, abortCh) || aborted()) return;
  auto listed = metaHandle->ListDir(dir);
  if (!listed.ok()) {
    handleListDirErr(dir, listed.error());
    return;
  }
  std::vector<types::DirEntry>& entries = *listed;
  logger->Debug({"message", "Source list fetched", "size", entries.size(), "RelPath", dir});
  updateMaxWidthAndDepth(entries.size(), getLevel(dir) + 1);
  std::sort(entries.begin(), entries.end(),
            [](const types::DirEntry& a, const types::DirEntry& b) { return a.Name < b.Name; });
  std::unique_ptr<fset::spec::Iterator> rows;
  if (auto e = screener->smap->ListDir(dir, &rows)) {
    handleSmapErr(e);
    return;
  }
  size_t i = 0;
  bool takeNext = true;
  spec::ItemPtr cur;
  std::string prev;
  for (;;) {
    if (aborted()) return;
    std::optional<fset::spec::Entry> row;
    if (auto e = rows->Get(&row)) {
      handleSmapErr(e);
      return;
    }
    if (i >= entries.size() && !row && !cur) {
      if (screener->useChkpoint && !isEstimateWalk.load()) {
        auto marker = std::make_shared<spec::Item>();
        marker->RelativePath = dir;
        marker->Flag = types::Checkpoint;
        sendItem(marker);
      }
      return;
    }
    spec::ItemPtr stored = row ? itemFromRow(*row) : nullptr;
    if (takeNext) {
      cur = nullptr;
      if (i < entries.size()) {
        if (auto e = validateSourceEntry(dir, entries[i], prev)) {
          screener->abortScreenerWithErr(e);
          return;
        }
        cur = processSourceEntry(dir, entries[i], prev);
        if (!cur) {
          ++i;
          continue;
        }
        takeNext = false;
      }
    }
    if (cur && (!stored || cur->RelativePath < stored->RelativePath)) {
      auto r = processEntry(cur, nullptr);
      postProcessItem(cur, r.second);
      ++i;
      takeNext = true;
      cur = nullptr;
    } else if (cur && cur->RelativePath == stored->RelativePath) {
      auto r = processEntry(cur, stored);
      postProcessItem(cur, r.second);
      rows->Incr();
      ++i;
      takeNext = true;
      cur = nullptr;
    } else {
      processEntry(nullptr, stored);
      rows->Incr();
    }
  }
}

void refWalk::processFolder(const std::string& dir) {
  if (screener->params.UsePagedSourceListing) {
    processDirPaged(dir);
  } else {
    processDir(dir);
  }
}

void refWalk::processDirPaged(const std::string& dir) {
  struct lower {
    kit::WaitGroup& wg;
    ~lower() { wg.Done(); }
  } done{dirWg};
  if (screener->pauser->EnforceOrAbort("processDirPaged of: " + dir, abortCh) || aborted()) return;
  auto* paged = dynamic_cast<metaio::MetaIOHandlerV3*>(metaHandle.get());
  if (!paged) {
    screener->abortScreenerWithErr(kit::New("MetaIOHandlerV3 not implemented"));
    return;
  }
  std::unique_ptr<fset::spec::Iterator> rows;
  if (auto e = screener->smap->ListDir(dir, &rows)) {
    handleSmapErr(e);
    return;
  }
  logger->Debug({"message", "Using paged source listing", "Path", dir, "Fset", fsetName()});
  kit::Bytes token = kit::Bytes::Empty();
  std::string prev;  // the order check runs across pages
  uint64_t total = 0;
  for (;;) {
    auto page = paged->ListDirPaged({dir, token});
    if (!page.ok()) {
      handleListDirErr(dir, page.error());
      return;
    }
    std::vector<types::DirEntry>& entries = page->Entries;
    logger->Debug({"message", "Fetched page", "Path", dir, "Entries", entries.size(), "HasMore",
                   !page->NextToken.empty()});
    size_t i = 0;
    bool takeNext = true;
    spec::ItemPtr cur;
    while (i < entries.size()) {
      if (aborted()) return;
      std::optional<fset::spec::Entry> row;
      if (auto e = rows->Get(&row)) {
        handleSmapErr(e);
        return;
      }
      spec::ItemPtr stored = row ? itemFromRow(*row) : nullptr;
      if (takeNext) {
        if (auto e = validateSourceEntry(dir, entries[i], prev)) {
          screener->abortScreenerWithErr(e);
          return;
        }
        cur = processSourceEntry(dir, entries[i], prev);
        if (!cur) {
          ++i;
          continue;
        }
        takeNext = false;
      }
      if (!stored || cur->RelativePath < stored->RelativePath) {
        auto r = processEntry(cur, nullptr);
        postProcessItem(cur, r.second);
        ++i;
        takeNext = true;
      } else if (cur->RelativePath == stored->RelativePath) {
        auto r = processEntry(cur, stored);
        postProcessItem(cur, r.second);
        rows->Incr();
        ++i;
        takeNext = true;
      } else {
        processEntry(nullptr, stored);
        rows->Incr();
      }
    }
    total += entries.size();
    if (!page->NextToken.empty()) {
      token = page->NextToken;
      continue;
    }
    for (;;) {  // rows after the last page are gone from the source
      if (aborted()) return;
      std::optional<fset::spec::Entry> row;
      if (auto e = rows->Get(&row)) {
        handleSmapErr(e);
        return;
      }
      if (!row) break;
      processEntry(nullptr, itemFromRow(*row));
      rows->Incr();
    }
    updateMaxWidthAndDepth(total, getLevel(dir) + 1);
    logger->Debug({"message", "Completed paged source listing", "Path", dir, "TotalEntries", total, "Fset", fsetName()});
    if (screener->useChkpoint && !isEstimateWalk.load()) {
      auto marker = std::make_shared<spec::Item>();
      marker->RelativePath = dir;
      marker->Flag = types::Checkpoint;
      sendItem(marker);
    }
    return;
  }
}

std::pair<spec::ItemPtr, kit::Error> refWalk::processEntry(spec::ItemPtr src, spec::ItemPtr stored) {
  auto deleteStored = [&] {
    if (screener->skipSMapBasedDeletions) return;
    if (stored->ObjType == types::ObjType::Folder) {
      processFolderDelete(stored);
    } else {
      stored->ChType = types::ChType::Deleted;
      sendItem(stored);
    }
  };
  if (!src) {
    deleteStored();
    return {nullptr, nullptr};
  }
  if (src->Err) {
    handleEntryErr(src->Err, src->RelativePath, src->ObjType, -1, "Error in scanning");
    return {nullptr, src->Err};
  }
  const char* aclText = "Error in GetACL for new item";
  if (stored && stored->ObjType == src->ObjType) {
    auto ch = detectChangeType(src->RelativePath, src->MetaChDetector, stored->MetaChDetector, src->DataChDetector,
                               stored->DataChDetector);
    if (ch == types::ChType::NoChange) {
      updateUnchangedItemTelemetry(*src);
      return {src, nullptr};
    }
    src->ChType = ch;
    src->SyncMethod = stored->SyncMethod;
    src->Stat.PrevMTime = stored->Stat.MTime;
    src->Stat.PrevSize = stored->Stat.Size;
    src->OldCksum = stored->OldCksum;
    aclText = "Error in GetACL for modified item";
  } else if (stored) {
    deleteStored();
    src->ChType = types::ChType::Added;
    aclText = "Error in GetACL for cross rename item";
  } else {
    src->ChType = types::ChType::Added;
  }
  if (auto e = populateACLInItemIfMetaV2(metaHandle.get(), *src)) {
    handleEntryErr(e, src->RelativePath, src->ObjType, static_cast<int64_t>(src->Stat.Size), aclText);
    return {nullptr, e};
  }
  sendItem(src);
  return {src, nullptr};
}

void refWalk::postProcessItem(const spec::ItemPtr& item, const kit::Error& err) {
  if (item->ObjType == types::ObjType::Folder) {
    upFolderBucketTelemetry(*item);
    if (!err) doProcessDir(item->RelativePath);
  } else {
    upFileBucketTelemetry(*item);
  }
}

void refWalk::scanWorkersV2() {
  for (;;) {
    if (aborted()) break;
    kit::RecvCase<spec::ItemPtr> in(dirItemCh);
    kit::RecvCase<kit::Unit> ab(abortCh);
    if (kit::Select(in, ab) == 1) break;
    if (!in.ok) return;  // the walk's end closed the queue
    runFolderItems(in.value);
  }
  logger->Info({"message", "Aborting scan worker v2", "EstimateWalk", isEstimateWalk.load()});
}

void refWalk::runFolderItems(const spec::ItemPtr& dir) {
  spec::ItemList pending;
  tlPendingItems = &pending;
  recursiveProcessDirWrapper(dir);
  while (!pending.empty()) {
    spec::ItemPtr next = std::move(pending.back());
    pending.pop_back();
    if (aborted()) {
      dirWg.Done();
      continue;
    }
    if (dirItemCh.TrySend(next)) continue;
    recursiveProcessDirWrapper(next);
  }
  tlPendingItems = nullptr;
}

void refWalk::doRecursiveProcessDir(const spec::ItemPtr& dir) {
  if (screener->useChkpoint && !isEstimateWalk.load() && screener->chkpoint) {
    if (auto e = screener->chkpoint->Add(dir->RelativePath)) {
      handleCheckpointDBErr(dir->RelativePath, e);
      return;
    }
  }
  dirWg.Add(1);
  if (aborted()) {
    dirWg.Done();
    logger->Info({"message", "Received abort. Not enqueing the directory", "EstimateWalk", isEstimateWalk.load(),
                  "Fset", fsetName()});
    return;
  }
  if (dirItemCh.TrySend(dir)) return;
  logger->Debug({"message", "dir channel is full, no worker is free", "EstimateWalk", isEstimateWalk.load()});
  if (tlPendingItems) {
    tlPendingItems->push_back(dir);
  } else {
    runFolderItems(dir);
  }
}

void refWalk::recursiveProcessDirWrapper(const spec::ItemPtr& dir) {
  recursiveProcessDir(dir);
  if (screener->useChkpoint && !isEstimateWalk.load()) {
    auto marker = std::make_shared<spec::Item>();
    marker->RelativePath = dir->RelativePath;
    marker->Flag = types::Checkpoint;
    sendItem(marker);
  }
  dirWg.Done();
}

bool refWalk::mergeForEmptyDir(const spec::ItemPtr& item, emptyDirMerge& out) {
  const std::string& dir = item->RelativePath;
  if (aborted()) {
    logger->Info({"message", "Received abort while processing recursiveProcessDir", "EstimateWalk",
                  isEstimateWalk.load(), "Fset", fsetName()});
    return false;
  }
  if (screener->pauser->EnforceOrAbort("recursiveProcessDir of: " + dir, abortCh) || aborted()) return false;
  auto listed = metaHandle->ListDir(dir);
  if (!listed.ok()) {
    handleListDirErr(dir, listed.error());
    return false;
  }
  std::vector<types::DirEntry>& entries = *listed;
  updateMaxWidthAndDepth(entries.size(), getLevel(dir) + 1);
  std::sort(entries.begin(), entries.end(),
            [](const types::DirEntry& a, const types::DirEntry& b) { return a.Name < b.Name; });
  std::unique_ptr<fset::spec::Iterator> rows;
  if (auto e = screener->smap->ListDir(dir, &rows)) {
    handleSmapErr(e);
    return false;
  }
  out.sourceEmpty = entries.empty();
  auto examined = [&](const spec::ItemPtr& src, const std::pair<spec::ItemPtr, kit::Error>& r) {
    updateBucketTelemetry(*src);
    if (r.second) {
      out.hasContent = true;
    } else if (r.first && r.first->ObjType == types::ObjType::Folder) {
      out.subfolders.push_back(r.first);
    }
  };
  size_t i = 0;
  spec::ItemPtr cur;
  std::string prev;
  for (;;) {
    if (aborted()) return false;
    std::optional<fset::spec::Entry> row;
    if (auto e = rows->Get(&row)) {
      // Decided: the folder answers "not empty"; the walk is aborted anyway.
      handleSmapErr(e);
      return false;
    }
    if (!cur && i < entries.size()) {
      if (auto e = validateSourceEntry(dir, entries[i], prev)) {
        screener->abortScreenerWithErr(e);
        return false;
      }
      cur = processSourceEntry(dir, entries[i], prev);
      if (!cur) {
        ++i;
        continue;
      }
      if (cur->ObjType != types::ObjType::Folder) out.hasContent = true;
    }
    if (!cur && !row) return true;
    spec::ItemPtr stored = row ? itemFromRow(*row) : nullptr;
    if (cur && (!stored || cur->RelativePath < stored->RelativePath)) {
      examined(cur, processEntry(cur, nullptr));
      ++i;
      cur = nullptr;
    } else if (cur && cur->RelativePath == stored->RelativePath) {
      examined(cur, processEntry(cur, stored));
      rows->Incr();
      ++i;
      cur = nullptr;
    } else {
      processEntry(nullptr, stored);
      rows->Incr();
    }
  }
}

bool refWalk::recursiveProcessDir(const spec::ItemPtr& top) {
  // The synchronous descent into folders that hold only folders keeps its
  // frames here rather than on the call stack: such chains can be deep.
  struct frame {
    spec::ItemPtr dir;
    spec::ItemList subs;
    size_t next = 0;
  };
  std::vector<frame> stack;
  // The folder's answer, or none when its subfolders decide it.
  auto visit = [&](const spec::ItemPtr& dir) -> std::optional<bool> {
    emptyDirMerge m;
    if (!mergeForEmptyDir(dir, m)) return false;
    if (m.sourceEmpty) {
      deleteEmptyDir(dir);
      return true;
    }
    if (m.hasContent) {
      for (const auto& s : m.subfolders) doRecursiveProcessDir(s);
      return false;
    }
    stack.push_back({dir, std::move(m.subfolders), 0});
    return std::nullopt;
  };
  std::optional<bool> answer = visit(top);
  while (!stack.empty()) {
    frame& f = stack.back();
    if (answer.has_value() && !*answer) {
      for (size_t k = f.next; k < f.subs.size(); ++k) doRecursiveProcessDir(f.subs[k]);
      stack.pop_back();
      continue;  // answer stays "not empty" for the parent
    }
    if (f.next == f.subs.size()) {
      deleteEmptyDir(f.dir);
      stack.pop_back();
      answer = true;
      continue;
    }
    spec::ItemPtr sub = f.subs[f.next++];
    answer = visit(sub);  // may push a frame; f is not used after this
  }
  return answer.value_or(false);
}

void refWalk::deleteEmptyDir(const spec::ItemPtr& dir) {
  if (dir->RelativePath == types::BaseFsetDirectoryPath) return;
  // The folder item itself may still be on its way: the batcher sets its
  // sequence id and the job its outcome, so only the walk's own fields are
  // copied.
  auto d = std::make_shared<spec::Item>();
  d->MetaChDetector = dir->MetaChDetector;
  d->DataChDetector = dir->DataChDetector;
  d->SyncMethod = dir->SyncMethod;
  d->RelativePath = dir->RelativePath;
  d->ObjType = dir->ObjType;
  d->FileID = dir->FileID;
  d->Flag = dir->Flag;
  d->Stat = dir->Stat;
  d->Attr = dir->Attr;
  d->OldCksum = dir->OldCksum;
  d->ChType = types::ChType::Deleted;
  d->Flag |= types::EmptyDir;
  updateEmptyDirTelemetry(*dir);
  sendItem(d);
}

void refWalk::updateBucketTelemetry(const spec::Item& item) {
  if (item.ObjType == types::ObjType::Folder) {
    upFolderBucketTelemetry(item);
  } else {
    upFileBucketTelemetry(item);
  }
}

void refWalk::processFolderDelete(spec::ItemPtr folder) {
  if (aborted()) {
    logger->Info({"message", "Received abort. Not processing folder delete", "EstimateWalk", isEstimateWalk.load(),
                  "Fset", fsetName()});
    return;
  }
  struct frame {
    spec::ItemPtr folder;
    std::unique_ptr<fset::spec::Iterator> rows;
  };
  std::vector<frame> stack;
  auto open = [&](spec::ItemPtr f) {
    std::unique_ptr<fset::spec::Iterator> rows;
    if (auto e = screener->smap->ListDir(f->RelativePath, &rows)) {
      handleSmapErr(e);
      return false;
    }
    stack.push_back({std::move(f), std::move(rows)});
    return true;
  };
  if (!open(folder)) return;
  while (!stack.empty()) {
    frame& top = stack.back();
    if (screener->pauser->EnforceOrAbort("processFolderDelete of: " + top.folder->RelativePath, abortCh) ||
        aborted()) {
      return;
    }
    std::optional<fset::spec::Entry> row;
    if (auto e = top.rows->Get(&row)) {
      handleSmapErr(e);
      return;
    }
    if (!row) {
      spec::ItemPtr done = std::move(top.folder);
      stack.pop_back();
      done->ChType = types::ChType::Deleted;
      sendItem(done);
      continue;
    }
    top.rows->Incr();
    auto item = std::make_shared<spec::Item>();
    item->SyncMethod = row->SyncMethod;
    item->RelativePath = row->Path;
    item->ObjType = row->Type;
    item->ChType = types::ChType::Deleted;
    item->Stat.MTime = item->Stat.PrevMTime = row->MTime;
    item->Stat.Size = item->Stat.PrevSize = row->Size;
    if (row->Type == types::ObjType::Folder) {
      if (!open(item)) return;
    } else {
      sendItem(item);
    }
  }
}

kit::Error refWalk::deleteInflightAndFailed() {
  std::vector<fset::spec::UncommitedEntry> inFlight;
  if (auto e = screener->smap->ListInFlight(&inFlight)) {
    logger->Error({"Error", "Error from ListInFlight", "EstimateWalk", isEstimateWalk.load(), "Fset", fsetName(),
                   "Cause", e});
    return kit::Wrap(kit::Wrap(e, "error from ListInFlight"), "error in getting deleted items from inflight queue");
  }
  std::unique_ptr<fset::spec::UncommitedEntryIterator> it;
  spec::ItemList failed;
  if (auto e = screener->smap->ListFailed(&it)) {
    logger->Error({"Error", "Error from ListFailed", "EstimateWalk", isEstimateWalk.load(), "Fset", fsetName(),
                   "Cause", e});
    return kit::Wrap(kit::Wrap(e, "error from ListFailed"), "error in getting deleted items from failed queue");
  }
  for (;;) {
    std::optional<fset::spec::UncommitedEntry> u;
    if (auto e = it->Get(&u)) {
      logger->Error({"Error", "Error from getting tlog item", "EstimateWalk", isEstimateWalk.load(), "Fset",
                     fsetName(), "Cause", e});
      return kit::Wrap(kit::Wrap(e, "error from getting tlog item"), "error in getting deleted items from failed queue");
    }
    if (!u) break;
    it->Incr();
    if (u->Type == types::ObjType::Unknown) continue;
    auto i = std::make_shared<spec::Item>();
    i->RelativePath = u->Path;
    i->ObjType = u->Type;
    i->ChType = types::ChType::Deleted;
    failed.push_back(i);
  }
  for (const auto& u : inFlight) {
    auto i = std::make_shared<spec::Item>();
    i->RelativePath = u.Path;
    i->ObjType = u.Type;
    i->ChType = types::ChType::Deleted;
    sendItem(i);
  }
  for (auto& i : failed) sendItem(i);
  return nullptr;
}

void refWalk::handleDeleteFset() {
  logger->Info({"message", "Starting Fset delete", "Fset", fsetName(), "EstimateWalk", isEstimateWalk.load()});
  if (auto e = deleteInflightAndFailed()) {
    logger->Error({"message", "Failed to delete in-flight and failed entries", "Fset", fsetName(), "Cause", e});
  }
  auto root = std::make_shared<spec::Item>();
  root->SyncMethod = spec::SyncMethodFolder;
  root->RelativePath = std::string(types::BaseFsetDirectoryPath);
  root->ObjType = types::ObjType::Folder;
  processEntry(nullptr, root);
}

void refWalk::handleListDirErr(const std::string& dir, const kit::Error& err) {
  if (isNotExist(err)) {
    auto f = std::make_shared<spec::Item>();
    f->SyncMethod = spec::SyncMethodFolder;
    f->RelativePath = dir;
    f->ObjType = types::ObjType::Folder;
    processEntry(nullptr, f);
    deleteFromCheckpoint(dir);
    return;
  }
  if (isSkipEntryErr(err)) {
    handleTelemetryForSkippedEntryErr(err, dir, types::ObjType::Folder, "Error in ListDir");
    deleteFromCheckpoint(dir);
    return;
  }
  logger->Error({"message", "Failed to do ListDir", "Dir", dir, "EstimateWalk", isEstimateWalk.load(), "Fset",
                 fsetName(), "Cause", err});
  mLogger->Log(sourcePath(dir), "", err);
  inc(telemetry.FolderMissed);
  if (dir == types::BaseFsetDirectoryPath) {
    screener->setErr(err);
    abort();
    return;
  }
  auto e = std::make_shared<spec::Item>();
  e->RelativePath = dir;
  e->ObjType = types::ObjType::Folder;
  e->Err = err;
  sendItem(e);
  if (!screener->params.SkipEmptyDir) deleteFromCheckpoint(dir);
}

void refWalk::handleCheckpointDBErr(const std::string& path, const kit::Error& err) {
  logger->Error({"message", "Error from checkpoint module", "Path", path, "EstimateWalk", isEstimateWalk.load(), "Fset",
                 fsetName(), "Cause", err});
  screener->setErr(err);
  abort();
}

void refWalk::deleteFromCheckpoint(const std::string& path) {
  if (!screener->useChkpoint || isEstimateWalk.load() || !screener->chkpoint) return;
  if (auto e = screener->chkpoint->Delete(path)) handleCheckpointDBErr(path, e);
}

}  // namespace screener
