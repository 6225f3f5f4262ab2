// The folders above the restore paths (prepared before the data, committed
// after it, or given their stats afterwards) and the attribute helpers the
// workers share.
#include <chrono>

#include "errors/errors.h"
#include "restore/restore.h"
#include "utils/statattr.h"

namespace restore {

namespace {

// Adds the time since `start` to a nanosecond counter.
void addSince(std::atomic<int64_t>& counter, std::chrono::steady_clock::time_point start) {
  counter.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

kit::Bytes attrBytes(const std::map<std::string, std::string>& attrs, const char* key) {
  auto it = attrs.find(key);
  if (it == attrs.end()) return {};
  return kit::Bytes(it->second);
}

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string parentOf(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) return {};
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

// ---------------------------------------------------------------------------
// Attribute maps

std::pair<types::ActiveAttr, kit::Error> decodeAttrs(const std::map<std::string, std::string>& attrs) {
  // Every stored object carries its creation time: a map without it did not
  // come from a backup and must not restore as an all-zero record.
  if (attrs.empty()) {
    return {types::ActiveAttr{},
            kit::Wrap(kit::New("int64 unmarshal failed: expected size: 8, received: 0"),
                      "failed to unmarshall creationTime attr")};
  }
  return utils::GetActiveAttrFromAttrMap(attrs);
}

std::pair<std::map<std::string, std::string>, kit::Error> getRestoreAttrMap(lumarc::ObjectDataOp& obj) {
  std::map<std::string, std::string> attrs;
  for (;;) {
    auto r = obj.NextAttribute();
    if (r.Err) return {std::move(attrs), errors::TranslateLuErr(r.Err)};
    if (r.Done) break;
    attrs[r.Value.Attr.AttrID] = r.Value.Attr.AttrBuf.str();
  }
  return {std::move(attrs), nullptr};
}

attrsResult getAttrs(lumarc::ObjectDataOp& obj) {
  attrsResult out;
  auto [attrs, err] = getRestoreAttrMap(obj);
  out.attrs = std::move(attrs);
  if (err) {
    out.err = kit::Wrap(err, "failed to get attr map");
    return out;
  }
  auto [aa, derr] = decodeAttrs(out.attrs);
  out.activeAttr = std::move(aa);
  if (derr) out.err = kit::Wrap(derr, "failed to get active attrs from attr map");
  return out;
}

attrsResult getAttrs(const lumarc::QnObjInfo& info) {
  attrsResult out;
  out.attrs = info.ObjectAttrs;
  auto [aa, derr] = decodeAttrs(out.attrs);
  out.activeAttr = std::move(aa);
  if (derr) out.err = kit::Wrap(derr, "failed to get active attrs from attr map");
  return out;
}

// ---------------------------------------------------------------------------
// Applying attributes through a handle

kit::Error restoreJob::setXattrs(dataio::RestoreFile& h, const kit::Bytes& xattrs, const std::string& path) {
  if (auto* v2 = dynamic_cast<dataio::RestoreFileV2*>(&h)) return v2->SetXAttrs(xattrs);
  logger->Info({"message", "Failed to set xattrs as fs doesnt support xattrs", "Path", path});
  return nullptr;
}

kit::Error restoreJob::setXAttrs(const std::string& path, types::ObjType t, const kit::Bytes& xattrs,
                                 dataio::RestoreFile& h) {
  if (xattrs.empty()) return nullptr;
  kit::Error e = setXattrs(h, xattrs, path);
  if (e) {
    logger->Error({"message", "Failed to set xattrs", "ObjType", static_cast<unsigned>(t), "Path", path, "Error", e});
  }
  return e;
}

kit::Result<kit::Bytes> restoreJob::getCtx(dataio::RestoreFile& h, const std::string&) {
  auto* v2 = dynamic_cast<dataio::RestoreFileV2*>(&h);
  if (!v2) return kit::Bytes{};
  auto ctx = v2->GetCtx();
  // A handle that has no context to give counts as one without the form.
  if (!ctx.ok() && kit::Is(ctx.error(), dataio::ErrNotImplemented())) return kit::Bytes{};
  return ctx;
}

kit::Error restoreJob::setRegularStatsAndAttrs(const std::string& path, types::ObjType t, const types::Stat& st,
                                               const std::map<std::string, std::string>& attrs,
                                               const types::ActiveAttr& aa, dataio::RestoreFile& h) {
  kit::Bytes record = attrBytes(attrs, "j");
  bool folder = t == types::ObjType::Folder;
  if (folder) logger->Debug({"message", "Setting stats and attrs for folder", "Folder", path});
  auto start = std::chrono::steady_clock::now();
  if (kit::Error e = h.SetStatAndAttr(&st, &aa, record)) {
    logger->Error(
        {"message", "Failed to set stats and attrs", "ObjType", static_cast<unsigned>(t), "Path", path, "Error", e});
    return e;
  }
  if (folder) {
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    logger->Debug({"message", "Successfully applied stats and attrs for folder", "Folder", path, "ElapsedTime",
                   std::to_string(took.count()) + "ns"});
  }
  return nullptr;
}

kit::Error restoreJob::setAttrsAndStats(const std::string& path, types::ObjType t, const types::Stat& st,
                                        const std::map<std::string, std::string>& attrs, const types::ActiveAttr& aa,
                                        dataio::RestoreFile& h) {
  if (kit::Error e = setXAttrs(path, t, attrBytes(attrs, "s"), h)) return e;
  return setRegularStatsAndAttrs(path, t, st, attrs, aa, h);
}

// ---------------------------------------------------------------------------
// Parent lookup: prepared before the data, committed after it

itemInfo restoreJob::getParentInfo(const std::string& path) {
  if (!itemInfoCache) return {};
  auto it = itemInfoCache->itemInfoMap.find(parentOf(path));
  if (it == itemInfoCache->itemInfoMap.end()) return {};
  return it->second;
}

kit::Error restoreJob::processParentsPreDataRestore() {
  if (parentLookupScope == spec::NoParentLookup || !itemInfoCache) return nullptr;
  auto& cache = *itemInfoCache;
  logger->Info({"message", "Processing parents pre data restore", "ParentLookupScope", parentLookupScope, "Count",
                cache.sortedParentPaths.size()});
  for (auto it = cache.sortedParentPaths.rbegin(); it != cache.sortedParentPaths.rend(); ++it) {
    const std::string& path = *it;
    bool skip = false;
    for (const auto& failed : cache.failedParentPaths) {
      if (below(path, failed)) {
        skip = true;
        break;
      }
    }
    if (skip) {
      logger->Info({"message", "Skipping parent due to ancestor failure", "Path", path});
      continue;
    }
    kit::Error e = processPathPreDataRestore(path);
    if (!e) continue;
    logger->Error({"message", "Failed to process parent, skipping subtree", "Path", path, "Error", e});
    cache.failedParentPaths.insert(path);
    (void)mLogger->Log(path, "0", kit::Wrap(e, "failed to process parent"));
    stats.RestoreMissed.fetch_add(1);
    if (const errors::Error* je = errors::AsJobError(e); je && je->IsAbortable()) {
      logger->Error({"message", "Abortable error during parent processing, stopping", "Path", path, "Error", e});
      return e;
    }
  }
  return nullptr;
}

kit::Error restoreJob::processPathPreDataRestore(const std::string& path) {
  auto rd = readOp();
  if (!rd) return kit::New("data pipeline read object can't be nil");
  auto start = std::chrono::steady_clock::now();
  auto info = rd->Lookup(path, {"*"});
  addSince(stats.LookupTime, start);
  if (!info.ok()) {
    logger->Error({"message", "Failed to lookup parent directory", "Path", path, "Error", info.error()});
    return errors::TranslateLuErr(info.error());
  }
  attrsResult a = getAttrs(*info);
  if (a.err) {
    logger->Error({"message", "Failed to get attrs to set on the item", "Folder", path, "Error", a.err});
    return kit::Wrap(a.err, "failed to get attrs to set on the item");
  }
  kit::Bytes xattrs = attrBytes(a.attrs, "s");
  itemInfo parent = getParentInfo(path);

  dataio::RestoreObjParams rp;
  rp.Path = path;
  rp.ObjType = types::ObjType::Folder;
  rp.Mtime = info->ObjectMtime;
  rp.ActiveAttr = a.activeAttr;
  rp.XAttrs = xattrs;
  rp.ParentCtx = parent.itemCtx;
  if (parent.folderHandle) rp.ParentActiveAttr = parent.activeAttr;
  rp.ParentXAttrs = parent.xattrBytes;
  auto h = writeHandler->Prepare(rp);
  if (!h.ok()) {
    logger->Error({"message", "Failed to prepare folder", "Folder", path, "Error", h.error()});
    return h.error();
  }

  itemInfo item;
  item.activeAttr = a.activeAttr;
  item.xattrBytes = xattrs;
  item.folderHandle = *h;
  item.size = info->ObjectSize;
  types::Stat st;
  st.Mtime = info->ObjectMtime;
  st.NanoMtime = a.activeAttr.NanoMtime;
  st.Size = info->ObjectSize;
  st.DUSize = info->ObjectDuSize;
  if (kit::Error e = setRegularStatsAndAttrs(path, types::ObjType::Folder, st, a.attrs, a.activeAttr, **h)) {
    logger->Error({"message", "Failed to set stats and attrs for parent", "Path", path, "Error", e});
    item.errorState = kStatsFailed;
    item.missedErr = kit::Wrap(e, "failed to set stats and attrs");
  }
  if (kit::Error e = setXAttrs(path, types::ObjType::Folder, xattrs, **h)) {
    logger->Error({"message", "Failed to set xattrs for parent", "Path", path, "Error", e});
    item.errorState |= kXAttrsFailed;
    item.missedErr = kit::Wrap(e, "failed to set xattrs");
  }
  auto ctx = getCtx(**h, path);
  if (ctx.ok()) {
    item.itemCtx = *ctx;
  } else {
    logger->Error({"message", "Failed to get ctx", "Path", path, "Error", ctx.error()});
    item.errorState |= kCtxFailed;
    item.missedErr = kit::Wrap(ctx.error(), "failed to get ctx");
  }
  kit::Error ret = (item.errorState & kCtxFailed) ? item.missedErr : kit::Error{};
  itemInfoCache->itemInfoMap[path] = std::move(item);
  return ret;
}

void restoreJob::processParentsPostDataRestore() {
  if (parentLookupScope == spec::NoParentLookup || !itemInfoCache) return;
  logger->Info({"message", "Processing parents post data restore", "ParentLookupScope", parentLookupScope, "Count",
                itemInfoCache->sortedParentPaths.size()});
  for (const auto& path : itemInfoCache->sortedParentPaths) processPathPostDataRestore(path);
}

void restoreJob::processPathPostDataRestore(const std::string& path) {
  auto it = itemInfoCache->itemInfoMap.find(path);
  if (it == itemInfoCache->itemInfoMap.end() || !it->second.folderHandle) return;
  itemInfo& item = it->second;
  // Committed once: the handle goes with the commit.
  auto handle = std::move(item.folderHandle);
  item.folderHandle = nullptr;
  bool ctxFailed = (item.errorState & kCtxFailed) != 0;
  if (kit::Error e = handle->Commit(item.missedErr)) {
    if (!ctxFailed) {
      stats.RestoreMissed.fetch_add(1);
      (void)mLogger->Log(path, std::to_string(item.size), e);
    }
    logger->Error({"message", "Failed to commit folder", "Folder", path, "Error", e});
    return;
  }
  if (item.missedErr && !ctxFailed) {
    stats.FolderStatFailed.fetch_add(1);
  } else if (item.errorState == 0) {
    stats.RestoredFolder.fetch_add(1);
    logger->Debug({"message", "Folder restored successfully", "Folder", path});
  }
}

// ---------------------------------------------------------------------------
// Upward folders: stats after the data

void restoreJob::restoreStatsAndAttrsForUpwardDirs() {
  auto* v2 = dynamic_cast<dataio::WriteHandlerV2*>(writeHandler.get());
  if (!v2) return;
  for (const auto& path : v2->GetRestorePathParentsList()) {
    logger->Info({"message", "Restoring stats and attrs for folders using lookup calls", "Path", path});
    if (kit::Error e = getAndSetStatsAttrs(path)) {
      stats.FolderStatFailed.fetch_add(1);
      logger->Error({"message", "Failed to fetch and set folder stats and attrs", "Folder", path, "Error", e});
      setRestoreJobErr(e);
    }
    if (jobErr()) return;
  }
}

kit::Error restoreJob::getAndSetStatsAttrs(const std::string& path) {
  auto rd = readOp();
  if (!rd) return kit::New("data pipeline read object can't be nil");
  auto start = std::chrono::steady_clock::now();
  auto info = rd->Lookup(path, {"*"});
  addSince(stats.LookupTime, start);
  if (!info.ok()) {
    logger->Error({"message", "Failed to do lookup", "Folder", path, "Error", info.error()});
    return errors::TranslateLuErr(info.error());
  }
  attrsResult a = getAttrs(*info);
  if (a.err) {
    logger->Error({"message", "Failed to get attrs to set on the item", "Folder", path, "Error", a.err});
    return kit::Wrap(a.err, "failed to get attrs to set on the item");
  }
  dataio::RestoreObjParams rp;
  rp.Path = path;
  rp.ObjType = types::ObjType::Folder;
  rp.Mtime = info->ObjectMtime;
  rp.ActiveAttr = a.activeAttr;
  auto h = writeHandler->Prepare(rp);
  if (!h.ok()) {
    logger->Error({"message", "Failed to prepare folder", "Folder", path, "Error", h.error()});
    const auto* disk = kit::As<types::DiskErrors>(h.error());
    if (disk && disk->IsNoSpaceLeft() && !skipAbortOnDiskSpaceFullError) {
      return errors::New(errors::ErrNoSpaceLeftOnDevice, true);
    }
    return h.error();
  }
  types::Stat st;
  st.Mtime = info->ObjectMtime;
  st.NanoMtime = a.activeAttr.NanoMtime;
  st.Size = info->ObjectSize;
  st.DUSize = info->ObjectDuSize;
  kit::Error e = setAttrsAndStats(path, types::ObjType::Folder, st, a.attrs, a.activeAttr, **h);
  if (kit::Error ce = (*h)->Commit(e)) {
    logger->Error({"message", "Failed to commit", "Folder", path, "Error", ce});
  }
  if (e) return e;
  logger->Debug({"message", "Folder stats and attrs restored successfully", "path", path});
  return nullptr;
}

}  // namespace restore
