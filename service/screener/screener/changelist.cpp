// The change-list walk: the journal's changes since the last backup and the
// request's forced paths are copied into the change-list store once per
// screener, then replayed against the state map — deletions deepest first,
// a wait until the job acknowledged them, then additions root first. Folders
// reported as rename targets (and a full-scan request, ".") are walked by the
// folder-walk machinery.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "metaio/handlers.h"
#include "metaio/metaio.h"
#include "screener/internal.h"
#include "types/utils.h"

namespace screener {

namespace {

using types::ChType;

// The folder of a cleaned relative path: "." for a top-level name.
std::string parentOf(const std::string& clean) {
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// A relative path whose cleaned form climbs out of the set: looked up it
// would leave the I/O path, registered it would leave the set's destination.
bool leavesSet(const std::string& rel) {
  const std::string c = utils::CleanPath(rel);
  return c == ".." || c.rfind("../", 0) == 0;
}

bool isRootPath(const std::string& p) { return p == "." || p == "/"; }

spec::ItemPtr itemFromDisk(const std::string& relPath, const types::DirEntry& d) {
  auto i = std::make_shared<spec::Item>();
  i->MetaChDetector = d.MetaChangeDetector.str();
  i->DataChDetector = d.DataChangeDetector.str();
  i->RelativePath = relPath;
  i->ObjType = d.Type;
  i->FileID = d.FileID.str().empty() ? d.FileInfo.GetFileID().str() : d.FileID.str();
  i->Flag = d.Flag;
  i->Attr = d.FileInfo.Attrs;
  i->Stat.MTime = d.FileInfo.Stat.Mtime;
  i->Stat.Size = d.FileInfo.Stat.Size;
  i->Err = d.Err;
  i->ChType = ChType::Added;
  return i;
}

}  // namespace

std::string refWalk::lookupKey(const std::string& relPath) const {
  return joinClean(screener->fsetDestPath, relPath);
}

bool refWalk::handledInJob(const std::string& relPath) {
  if (!dirLookupCache) return false;
  auto f = dirLookupCache->Get(lookupKey(relPath));
  return f.found && f.value;
}

void refWalk::markHandled(const std::string& relPath, bool handled) {
  if (dirLookupCache) dirLookupCache->Store(lookupKey(relPath), handled);
}

void refWalk::changeListWalk() {
  const spec::Params& p = screener->params;
  logger->Info({"message", "Starting changelist walk", "Path", fset->Info().IOPath, "Fset", fsetName(), "EstimateWalk",
                isEstimateWalk.load()});
  if (auto e = populateIncrementalDB()) {
    screener->abortScreenerWithErr(kit::Wrap(e, "error populating incremental db"));
    return;
  }
  if (aborted()) {
    logger->Info({"message", "Received abort during changelist processing", "Fset", fsetName()});
    return;
  }
  if (auto e = buildRemovedRenameSourceMap()) {
    screener->abortScreenerWithErr(kit::Wrap(e, "error building RemovedRenameSource map"));
    return;
  }
  startConsumerChLogger = true;
  auto root = sendBaseFsetDirectory();
  if (!root.ok()) {
    screener->abortScreenerWithErr(root.error());
    return;
  }
  if (p.ProcessParent || p.SkipEmptyDir) markHandled((*root)->RelativePath, true);
  if (auto e = processChangeList()) {
    screener->setErr(kit::Wrap(e, "error processing change list, aborting screener"));
    abort();
  }
}

std::shared_ptr<incrementaldb::spec::IncrementalTree> refWalk::changeListStore() {
  std::lock_guard l(screener->incMu);
  return screener->incrementalDB;
}

kit::Error refWalk::populateIncrementalDB() {
  std::lock_guard l(screener->screenerLock);
  if (screener->populateIncDBDone) return nullptr;  // the other walk of this screener filled it
  struct mark {
    bool& done;
    ~mark() { done = true; }
  } markOnExit{screener->populateIncDBDone};
  if (!changeListStore()) return kit::New("incremental db is not initialized");
  auto it = changeListHandle->GetIterator();
  if (!it.ok()) return kit::Wrap(it.error(), "failed to get changelist iterator");
  if (auto e = addChangeListEntries(**it)) return kit::Wrap(e, "failed to add changelist entries");
  if (forceResyncHandle) {
    auto fit = forceResyncHandle->GetIterator();
    if (!fit.ok()) return kit::Wrap(fit.error(), "failed to get force-resync iterator");
    if (auto e = addForceResyncEntries(**fit)) return kit::Wrap(e, "failed to add force-resync entries");
  }
  return nullptr;
}

kit::Error refWalk::addChangeListEntries(metaio::IChangeListItr& it) {
  auto db = changeListStore();
  uint64_t received = 0, stored = 0, refused = 0;
  for (;;) {
    screener->pauser->EnforceOrAbort("addChangeListEntries", abortCh);
    if (aborted()) {
      logger->Info({"message", "received abort during addition of changelist entries", "Fset", fsetName()});
      return nullptr;
    }
    auto batch = it.NextBatch();
    if (!batch.ok()) return kit::Wrap(batch.error(), "error from NextBatch");
    if (batch->Items.empty()) {
      logger->Info({"message", "Done processing the changelist from NextBatch", "ChangeListEntryCount", received,
                    "LocalStateEntryCount", stored, "InEligibleEntries", refused, "Fset", fsetName()});
      if (auto e = db->UpdateResumeCookie(batch->Cookie.str())) {
        return kit::Wrap(e, "failed to update resume cookie in incremental db");
      }
      return nullptr;
    }
    received += batch->Items.size();
    std::vector<incrementaldb::spec::Entry> kept;
    kept.reserve(batch->Items.size());
    for (const auto& item : batch->Items) {
      if (screener->walkType == types::WalkType::IDWalk) {
        return kit::Wrap(kit::New("fileID walk is not supported for this platform"),
                         "failed to get changed entries by ID");
      }
      if (!item.RelPath.empty() && item.RelPath.front() == '/') {
        return kit::New("absolute path '" + item.RelPath + "' is not allowed from changelist");
      }
      if (leavesSet(item.RelPath)) {
        return kit::New("path '" + item.RelPath + "' outside the backup set is not allowed from changelist");
      }
      if (filter->IsPathStringAllowed(item.RelPath)) {
        kept.push_back({item.RelPath, item.ChangeType});
      } else {
        ++refused;
      }
    }
    const size_t n = kept.size();
    if (auto e = db->AddEntries(kept)) return kit::Wrap(e, "failed to add entries in incremental db");
    if (auto e = db->UpdateResumeCookie(batch->Cookie.str())) {
      return kit::Wrap(e, "failed to update resume cookie in incremental db");
    }
    stored += n;
  }
}

kit::Error refWalk::addForceResyncEntries(metaio::IPathResyncItr& it) {
  auto db = changeListStore();
  uint64_t received = 0, stored = 0;
  for (;;) {
    screener->pauser->EnforceOrAbort("addForceResyncEntries", abortCh);
    if (aborted()) {
      logger->Info({"message", "received abort during addition of force-resync entries", "Fset", fsetName()});
      return nullptr;
    }
    auto batch = it.NextBatch();
    if (!batch.ok()) return kit::Wrap(batch.error(), "error from force-resync NextBatch");
    if (batch->empty()) {
      logger->Info({"message", "Done processing the resync paths from force-resync NextBatch", "Fset", fsetName(),
                    "ForceResyncEntryCount", received, "LocalStateEntryCount", stored});
      return nullptr;
    }
    std::vector<incrementaldb::spec::Entry> entries;
    for (const auto& path : *batch) {
      if (!path.empty() && path.front() == '/') {
        return kit::New("absolute path '" + path + "' is not allowed for force-resync");
      }
      if (leavesSet(path)) return kit::New("path '" + path + "' outside the backup set is not allowed for force-resync");
      if (!filter->IsPathStringAllowed(path)) continue;
      // Deleted in the first pass, sent again in the second.
      entries.push_back({path, ChType::Added});
      entries.push_back({path, ChType::Deleted});
    }
    const size_t n = entries.size();
    auto e = db->AddEntries(entries);
    stored += n;
    received += batch->size();
    if (e) return kit::Wrap(e, "failed to add force-resync entries in incremental db");
  }
}

kit::Error refWalk::buildRemovedRenameSourceMap() {
  logger->Debug({"message", "Building RemovedRenameSource map", "Fset", fsetName(), "EstimateWalk",
                 isEstimateWalk.load()});
  std::vector<std::string> paths;
  if (auto e = changeListStore()->GetRemovedRenameSourceEntries(&paths)) {
    return kit::Wrap(e, "failed to fetch RemovedRenameSource entries from incremental db");
  }
  removedRenameSourceMap.clear();
  for (const auto& p : paths) removedRenameSourceMap.insert(utils::CleanPath(p));
  logger->Debug({"message", "Built RemovedRenameSource map", "Fset", fsetName(), "EstimateWalk", isEstimateWalk.load(),
                 "Count", removedRenameSourceMap.size()});
  return nullptr;
}

bool refWalk::checkRemovedRenameSourceMap(const std::string& path) {
  if (removedRenameSourceMap.empty()) return false;
  for (std::string p = parentOf(utils::CleanPath(path)); !isRootPath(p); p = parentOf(p)) {
    if (removedRenameSourceMap.count(p)) return true;
  }
  return false;
}

kit::Error refWalk::processChangeList() {
  logger->Info({"message", "Starting processing the changelist from local state", "Fset", fsetName()});
  auto db = changeListStore();
  // One pass over the store's entries; false when an abort ended it.
  auto pass = [&](incrementaldb::spec::Iterator& it, const char* stage, const char* abortText, const char* readErr,
                  const char* progressText, uint64_t& count, auto&& each) -> std::pair<bool, kit::Error> {
    std::string latest;
    for (;;) {
      screener->pauser->EnforceOrAbort(stage, abortCh);
      if (aborted()) {
        logger->Info({"message", abortText, "Fset", fsetName()});
        return {false, nullptr};
      }
      std::optional<incrementaldb::spec::Entry> e;
      if (auto err = it.Get(&e)) return {false, kit::Wrap(err, readErr)};
      if (!e) return {true, nullptr};
      each(*e);
      it.Incr();
      ++count;
      latest = e->RelPath;
      if (changeListProgressEvery != 0 && count % changeListProgressEvery == 0) {
        logger->Info({"message", progressText, "Fset", fsetName(), "EstimateWalk", isEstimateWalk.load(), "count",
                      count, "LatestPathProcessed", latest});
      }
    }
  };

  std::unique_ptr<incrementaldb::spec::Iterator> dels;
  if (auto e = db->GetEntriesForDeletion(&dels)) {
    return kit::Wrap(e, "failed to fetch entries for deletion from incremental db");
  }
  uint64_t count = 0;
  auto [delsDone, delErr] =
      pass(*dels, "processChangeList for deleted entries", "received abort during processing of deleted changelist entries",
           "failed to get delete type entry", "Fetched deleted entries", count,
           [&](const incrementaldb::spec::Entry& e) { processDeleteChangeListEntry(e); });
  if (delErr) return delErr;
  if (!delsDone) return nullptr;
  dels.reset();
  logger->Info({"message", "Completed fetching deleted entries", "Fset", fsetName(), "EstimateWalk",
                isEstimateWalk.load(), "count", count});
  if (auto e = waitForUpload()) return kit::Wrap(e, "error from wait for deletion");
  logger->Info({"message", "Done processing the deletions from changelist", "Fset", fsetName(), "EstimateWalk",
                isEstimateWalk.load()});

  std::unique_ptr<incrementaldb::spec::Iterator> adds;
  if (auto e = db->GetEntriesForAddModify(&adds)) {
    return kit::Wrap(e, "failed to fetch entries for addition/modification from incremental db");
  }
  count = 0;
  auto [addsDone, addErr] =
      pass(*adds, "processChangeList for added/modified entries",
           "received abort during processing of added, modified changelist entries", "failed to get add/modify type entry",
           "Fetched added/modified entries", count,
           [&](const incrementaldb::spec::Entry& e) { processAddModifyChangeListEntry(e); });
  if (addErr) return addErr;
  if (!addsDone) return nullptr;
  logger->Info({"message", "Completed fetching added/modified entries", "Fset", fsetName(), "EstimateWalk",
                isEstimateWalk.load(), "count", count});
  logger->Info({"message", "Done processing the additions/modifications from changelist", "Fset", fsetName(),
                "EstimateWalk", isEstimateWalk.load()});
  return nullptr;
}

void refWalk::processDeleteChangeListEntry(const incrementaldb::spec::Entry& entry) {
  const std::string p = utils::CleanPath(entry.RelPath);
  std::optional<fset::spec::Entry> row;
  if (auto e = screener->smap->GetObjectByPath(p, &row)) {
    handleEntryErr(e, p, types::ObjType::Unknown, -1, "Error during processing delete changelist entry");
    return;
  }
  processDeletion(row, entry.ChType == ChType::RemovedRenameSource);
  processParent(entry.RelPath);
}

void refWalk::processDeletion(const std::optional<fset::spec::Entry>& row, bool recursive) {
  if (!row) return;
  auto item = itemFromRow(*row);
  item->ChType = ChType::Deleted;
  const bool folder = item->ObjType == types::ObjType::Folder;
  const std::string path = item->RelativePath;
  if (recursive) {
    processEntry(nullptr, item);
  } else if (checkRemovedRenameSourceMap(path)) {
    logger->Info({"message", "Skipping deletion as it will be handled by recursive deletion", "Path", path, "Fset",
                  fsetName(), "EstimateWalk", isEstimateWalk.load()});
  } else {
    sendItem(item);
  }
  if (screener->params.ProcessParent && folder && handledInJob(path)) markHandled(path, false);
}

void refWalk::walkRenamedFolder(const spec::ItemPtr& item) {
  if (screener->params.SkipEmptyDir) {
    doRecursiveProcessDir(item);
  } else {
    doProcessDir(item->RelativePath);
  }
}

void refWalk::processAddModifyChangeListEntry(const incrementaldb::spec::Entry& entry) {
  const spec::Params& prm = screener->params;
  std::string p = utils::CleanPath(entry.RelPath);
  const bool renameTarget = entry.ChType == ChType::AddedRenameTarget;
  if (prm.ProcessParent && !renameTarget && handledInJob(p)) return;  // sent as a parent already
  std::optional<fset::spec::Entry> row;
  if (auto e = screener->smap->GetObjectByPath(p, &row)) {
    handleEntryErr(e, p, types::ObjType::Unknown, -1, "Error during processing changelist entry");
    return;
  }
  if (prm.SkipEmptyDir && !filter->CheckIncludeFolder(p) && !row) {
    processParent(p);
    return;
  }
  auto found = metaHandle->LookupPath(p, false);
  if (found.err) {
    auto [translated, ok] = translatePath(p);
    if (!ok) {
      handleLookupError(p, row, found.err);
      return;
    }
    found = metaHandle->LookupPath(translated, false);
    if (found.err) {
      handleLookupError(translated, row, found.err);
      return;
    }
    p = translated;
  }
  types::DirEntry& d = found.value;
  processParent(p);
  if (screener->hasMimeTypes) {
    if (auto e = populateMimeType(p, d.Type, d.Flag, d.FileInfo.Attrs)) {
      handleEntryErr(e, p, d.Type, static_cast<int64_t>(d.FileInfo.Stat.Size), "Error in detecting mime");
      return;
    }
  }
  if (isFilteredOut(p, d)) {
    processDeletion(row, true);
    return;
  }
  auto item = itemFromDisk(p, d);
  const bool folder = item->ObjType == types::ObjType::Folder;
  if (row) {
    if (row->Type == item->ObjType) {
      const ChType ch = detectChangeType(p, item->MetaChDetector, row->MetaCD, item->DataChDetector, row->DataCD);
      if (ch == ChType::NoChange) {
        updateBucketTelemetry(*item);
        updateUnchangedItemTelemetry(*item);
        if (renameTarget && folder) walkRenamedFolder(item);
        return;
      }
      item->ChType = ch;
      item->SyncMethod = row->SyncMethod;
      item->Stat.PrevMTime = row->MTime;
      item->Stat.PrevSize = row->Size;
      item->OldCksum = row->Cksum;
    } else {
      logger->Info({"message", "Cross rename detected for " + p + " while processing changelist", "Fset", fsetName()});
      processDeletion(row, true);
    }
  } else if (prm.SkipEmptyDir) {
    // Empty new folders are not sent; a folder that receives a file gets
    // sent as that file's ancestor.
    if (folder && !renameTarget) return;
    if (auto e = addParentRecursively(p)) {
      handleEntryErr(e, p, item->ObjType, static_cast<int64_t>(item->Stat.Size), "Error in adding parent recursively");
      return;
    }
  }
  if (auto e = populateACLInItemIfMetaV2(metaHandle.get(), *item)) {
    handleEntryErr(e, p, item->ObjType, static_cast<int64_t>(item->Stat.Size),
                   "Error in GetACL for item in changelist walk");
    return;
  }
  updateBucketTelemetry(*item);
  sendItem(item);
  if (folder && prm.ProcessParent) markHandled(p, true);
  if (renameTarget && folder) walkRenamedFolder(item);
}

void refWalk::processParent(const std::string& path) {
  if (!screener->params.ProcessParent) return;
  const std::string clean = utils::CleanPath(path);
  if (isRootPath(clean)) return;
  std::string parent = parentOf(clean);
  if (parent == "/") parent = ".";
  if (handledInJob(parent)) return;
  std::optional<fset::spec::Entry> row;
  if (auto e = screener->smap->GetObjectByPath(parent, &row)) {
    handleSmapErr(e);
    return;
  }
  if (!row) return;
  auto found = metaHandle->LookupPath(parent, false);
  if (found.err) {
    handleLookupError(parent, std::nullopt, found.err);
    return;
  }
  const types::DirEntry& d = found.value;
  if (!filter->IsPathAllowed(parent, d.Type, d.FileInfo.Attrs)) {
    logger->Info({"message", "Item is eligible for backup, but its parent folder is filtered out", "itemPath", clean});
    return;
  }
  if (d.Type != row->Type) return;
  auto item = itemFromDisk(parent, d);
  item->ChType = detectChangeType(parent, item->MetaChDetector, row->MetaCD, item->DataChDetector, row->DataCD);
  item->SyncMethod = row->SyncMethod;
  item->Stat.PrevMTime = row->MTime;
  item->Stat.PrevSize = row->Size;
  upFolderBucketTelemetry(*item);
  if (item->ChType != ChType::NoChange) {
    if (auto e = populateACLInItemIfMetaV2(metaHandle.get(), *item)) {
      handleEntryErr(e, parent, d.Type, -1, "Error in GetACL in processParent");
      return;
    }
    sendItem(item);
  } else {
    updateUnchangedItemTelemetry(*item);
  }
  markHandled(parent, true);
}

kit::Error refWalk::addParentRecursively(const std::string& path) {
  // Collected upward, sent root first; no recursion, trees can be deep.
  std::vector<std::string> missing;
  for (std::string parent = parentOf(utils::CleanPath(path)); !isRootPath(parent) && !handledInJob(parent);
       parent = parentOf(parent)) {
    std::optional<fset::spec::Entry> row;
    if (auto e = screener->smap->GetObjectByPath(parent, &row)) {
      handleSmapErr(e);
      return e;
    }
    if (row) break;
    missing.push_back(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& parent = *it;
    auto found = metaHandle->LookupPath(parent, false);
    if (found.err) return found.err;
    const types::DirEntry& d = found.value;
    if (!filter->IsPathAllowed(parent, d.Type, d.FileInfo.Attrs)) {
      logger->Info({"message", "Item is eligible for backup but its parent is not, backing up parent", "itemPath",
                    utils::CleanPath(path)});
    }
    auto item = itemFromDisk(parent, d);
    if (auto e = populateACLInItemIfMetaV2(metaHandle.get(), *item)) {
      handleEntryErr(e, parent, d.Type, -1, "Error in GetACL in recursive add parent");
      return e;
    }
    upFolderBucketTelemetry(*item);
    sendItem(item);
    markHandled(parent, true);
  }
  return nullptr;
}

std::pair<std::string, bool> refWalk::translatePath(const std::string& path) {
  if (!changeListPathTranslatorHandle) return {path, false};
  logger->Info({"message", "Getting translated path for changelist path", "Path", path, "EstimateWalk",
                isEstimateWalk.load(), "Fset", fsetName()});
  std::string t = changeListPathTranslatorHandle->GetTranslatedPath(path);
  if (t.empty()) {
    logger->Info({"message", "Change list path translation returned empty path", "Path", path, "EstimateWalk",
                  isEstimateWalk.load(), "Fset", fsetName()});
  }
  const bool other = !t.empty() && t != path;
  return {std::move(t), other};
}

void refWalk::handleLookupError(const std::string& path, const std::optional<fset::spec::Entry>& row,
                                const kit::Error& err) {
  if (isNotExist(err)) {
    processDeletion(row, true);
    return;
  }
  handleEntryErr(err, path, types::ObjType::Unknown, -1, "Error in lookup in changelist walk");
}

}  // namespace screener
