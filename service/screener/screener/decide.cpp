// The per-object decisions of a walk: filtering, change detection, the last
// checks before an item is queued, and entry and state-map failures.
#include <string>

#include "filter/filter.h"
#include "metaio/handlers.h"
#include "metaio/metaio.h"
#include "screener/errors.h"
#include "screener/internal.h"
#include "types/utils.h"

namespace screener {

namespace {

bool isLink(types::ObjType t) {
  return t == types::ObjType::SoftLinkFile || t == types::ObjType::SoftLinkFolder ||
         t == types::ObjType::JunctionPoint;
}

void inc(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

namespace {

// True when no component of the relative path is empty, "." or "..".
bool isCleanRelative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return false;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/') continue;
    std::string_view part = rel.substr(start, i - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string joinClean(std::string_view base, std::string_view rel) {
  // Walk paths are clean already; joining them needs no second pass, which
  // matters for very deep trees.
  if (isCleanRelative(rel)) {
    std::string b = utils::CleanPath(base);
    if (b == ".") return std::string(rel);
    if (b.back() != '/') b += '/';
    b += rel;
    return b;
  }
  std::string p(base);
  p += '/';
  p += rel;
  return utils::CleanPath(p);
}

bool isNotExist(const kit::Error& err) {
  for (kit::Error e = err; e; e = e.Unwrap()) {
    if (auto* x = dynamic_cast<const types::Existence*>(e.Get()); x && x->IsNotExist()) return true;
  }
  return false;
}

kit::Error populateACLInItemIfMetaV2(metaio::MetaIOHandler* h, spec::Item& item) {
  auto* v2 = dynamic_cast<metaio::MetaIOHandlerV2*>(h);
  if (!v2) return nullptr;
  auto acl = v2->GetACL(item.RelativePath);
  if (!acl.ok()) return acl.error();
  item.Attr.ACL = *acl;
  return nullptr;
}

types::ChType refWalk::detectChangeType(const std::string& relPath, std::string_view srcMetaCD,
                                        std::string_view storedMetaCD, std::string_view srcDataCD,
                                        std::string_view storedDataCD) {
  if (forceScan || srcDataCD != storedDataCD) return types::ChType::Modified;
  if (srcMetaCD == storedMetaCD) return types::ChType::NoChange;
  types::ChType t = types::ChType::StatModified;
  if (screener->legacyComparer && screener->scanType.load() == static_cast<uint8_t>(types::ScanType::Full)) {
    t = screener->legacyComparer->CompareMetaCD(relPath, kit::Bytes(storedMetaCD), kit::Bytes(srcMetaCD));
  }
  if (t != types::ChType::NoChange && screener->params.SyncAdditionalAttrs) return types::ChType::Modified;
  return t;
}

bool refWalk::isFilteredOut(const std::string& relPath, const types::DirEntry& entry) {
  const spec::Params& p = screener->params;
  const types::ObjType type = entry.Type;
  if (type == types::ObjType::Unknown) {
    inc(telemetry.FileUnknown);
    logger->Info({"message", "File of type 'Unknown' found", "Path", relPath, "Fset", fsetName()});
    return true;
  }
  if (type == types::ObjType::ReparsePoint) {
    inc(telemetry.ReparsePointSkipped);
    if (p.SkipFileLogger) {
      p.SkipFileLogger->Log(sourcePath(relPath), std::to_string(entry.FileInfo.Stat.Size),
                            kit::New("file is a reparse point"));
    }
    logger->Info({"message", "Skipping reparse point", "Path", sourcePath(relPath)});
    return true;
  }
  if (isSpecialType(type) && (p.BackupSpecialFiles == types::SpecialFileType::SkipAll ||
                              (p.BackupSpecialFiles == types::SpecialFileType::KeepLinksOnly && !isLink(type)))) {
    inc(telemetry.SpecialFilesSkipped);
    logger->Info({"message", "Skipping file of special type", "Type", types::String(type), "Path", relPath});
    return true;
  }
  if (p.MaxAllowedPathLength != 0) {
    const std::string storagePath = joinClean(screener->fsetDestPath, relPath);
    if (storagePath.size() > p.MaxAllowedPathLength) {
      if (type == types::ObjType::RegularFile) {
        inc(telemetry.FileMissed);
      } else if (type == types::ObjType::Folder) {
        inc(telemetry.FolderMissed);
      } else if (isSpecialType(type)) {
        inc(telemetry.SpecialFileMissed);
      }
      logger->Info({"message", "Path length exceeds maximum allowed size", "Path", relPath, "StoragePath", storagePath,
                    "Fset", fsetName()});
      mLogger->Log(storagePath, "",
                   errors::New(kit::New("path length exceeds maximum allowed size"),
                               types::EFilePathExceedsMaxAllowedPathLength, false));
      return true;
    }
  }
  if (!filter->IsPathAllowed(relPath, type, entry.FileInfo.Attrs)) {
    if (type == types::ObjType::Folder) {
      inc(telemetry.FolderScanned);
      inc(telemetry.FolderIneligible);
    } else {
      inc(telemetry.FileScanned);
      inc(telemetry.FileIneligible);
    }
    return true;
  }
  if ((entry.Flag & types::Encrypted) && !p.SupportEncrypted && type != types::ObjType::Folder) {
    if (type == types::ObjType::RegularFile) {
      inc(telemetry.FileScanned);
      inc(telemetry.FileMissed);
    } else if (isSpecialType(type)) {
      inc(telemetry.FileScanned);
      inc(telemetry.SpecialFileMissed);
    } else {
      logger->Error({"message", "Invalid object type " + std::string(types::String(type)), "Fset", fsetName()});
    }
    mLogger->Log(relPath, "", kit::New("Encrypted file not supported"));
    return true;
  }
  if (isNotExist(entry.Err)) {
    inc(telemetry.FileMissed);
    logger->Error({"message", "File does not exist", "File", relPath, "EstimateWalk", isEstimateWalk.load(), "Fset",
                   fsetName(), "Cause", entry.Err});
    mLogger->Log(sourcePath(relPath), "", entry.Err);
    return true;
  }
  return false;
}

bool refWalk::skipLargeFile(const spec::Item& item) {
  const spec::Params& p = screener->params;
  if (item.ObjType == types::ObjType::Folder) return false;
  if (item.ChType != types::ChType::Added && item.ChType != types::ChType::Modified &&
      item.ChType != types::ChType::StatModified) {
    return false;
  }
  if (!p.SkipLargeFiles || item.Stat.Size <= p.LargeFileSize) return false;
  if (auto e = screener->smap->Fail({fset::spec::UncommitedEntry{item.RelativePath, 1, item.ObjType, {}, {}, {}}})) {
    handleSmapErr(e);
  }
  inc(telemetry.LargeFileSkipped);
  logger->Debug({"message", "skipping large file", "path", sourcePath(item.RelativePath), "Fset", fsetName()});
  return true;
}

kit::Error refWalk::populateMimeType(const std::string& relPath, types::ObjType type, types::EntryFlag flag,
                                     types::ActiveAttr& attrs) {
  auto& det = screener->mimeDetector;
  if (!det || type == types::ObjType::Folder || attrs.OneDriveOnDemand) return nullptr;
  const types::ObjParams op{relPath, type, flag};
  const bool estimate = isEstimateWalk.load();
  auto mime = estimate ? det->GetMimeTypeFromCache(op) : det->GetMimeType(op);
  if (!mime.ok()) return kit::Wrap(mime.error(), "failed to get MIME type");
  logger->Debug({"message", "MIME type detected", "MIME", *mime, "path", relPath, "Fset", fsetName(), "isEstimateWalk",
                 estimate});
  attrs.MIMEType = *mime;
  return nullptr;
}

void refWalk::sendItem(spec::ItemPtr item) {
  if (item->ObjType == types::ObjType::Unknown) {
    logger->Error({"message", "aborting as unknown item type sent to upload", "Path", item->RelativePath,
                   "isEstimateWalk", isEstimateWalk.load(), "Fset", fsetName()});
    screener->abortScreenerWithErr(kit::New("unknown item type cannot be sent to upload"));
    return;
  }
  if (skipLargeFile(*item)) return;
  if (item->Attr.MIMEType.empty() && item->ChType != types::ChType::Deleted) {
    if (auto e = populateMimeType(item->RelativePath, item->ObjType, item->Flag, item->Attr)) {
      handleEntryErr(e, item->RelativePath, item->ObjType, static_cast<int64_t>(item->Stat.Size),
                     "Error in detecting mime");
      return;
    }
  }
  if (item->RelativePath == types::BaseFsetDirectoryPath) item->Attr.MDAttr = 0;

  itemWg.Add(1);
  doneWg.Add(1);
  // An aborted walk takes no more work, even when the queue has room.
  bool sent = false;
  if (!aborted()) {
    const std::string path = item->RelativePath;
    kit::SendCase<spec::ItemPtr> put(itemCh, std::move(item));
    kit::RecvCase<kit::Unit> ab(abortCh);
    sent = kit::Select(put, ab) == 0 && put.ok;
    if (!sent) {
      logger->Info({"message", "Received abort. Not sending item", "Path", path, "EstimateWalk", isEstimateWalk.load(),
                    "Fset", fsetName()});
    }
  } else {
    logger->Info({"message", "Received abort. Not sending item", "Path", item->RelativePath, "EstimateWalk",
                  isEstimateWalk.load(), "Fset", fsetName()});
  }
  if (!sent) {
    itemWg.Add(-1);
    doneWg.Add(-1);
  }
}

bool refWalk::isSkipEntryErr(const kit::Error& err) const { return screener->isSkipEntryErr(err); }

bool refScreener::isSkipEntryErr(const kit::Error& e) const {
  for (int64_t code : params.SkipScreenerLookupErrors) {
    if (utils::CheckErrorCode(e, code)) return true;
  }
  return false;
}

void refWalk::handleEntryErr(const kit::Error& err, const std::string& relPath, types::ObjType type, int64_t size,
                             const std::string& text) {
  if (isSkipEntryErr(err)) {
    handleTelemetryForSkippedEntryErr(err, relPath, type, text);
    return;
  }
  if (auto e = screener->smap->Fail({fset::spec::UncommitedEntry{relPath, 1, type, {}, {}, {}}})) {
    handleSmapErr(e);
    return;
  }
  handleTelemetryAndLoggingForEntryErr(err, relPath, type, size, text);
}

void refWalk::handleTelemetryForSkippedEntryErr(const kit::Error& err, const std::string& relPath, types::ObjType type,
                                                const std::string& text) {
  if (isSpecialType(type)) {
    inc(telemetry.SpecialFilesSkipped);
  } else if (type == types::ObjType::Folder) {
    inc(telemetry.FolderSkipped);
  } else {
    inc(telemetry.FileSkipped);
  }
  if (!utils::CheckErrorCode(err, types::EPPerm)) {
    logger->Error({"message", "Skipping file: " + text, "File", relPath, "Fset", fsetName(), "Cause", err,
                   "EstimateWalk", isEstimateWalk.load()});
  }
}

void refWalk::handleTelemetryAndLoggingForEntryErr(const kit::Error& err, const std::string& relPath,
                                                   types::ObjType type, int64_t size, const std::string& text) {
  if (type == types::ObjType::RegularFile) {
    inc(telemetry.FileMissed);
  } else if (type == types::ObjType::Folder) {
    inc(telemetry.FolderMissed);
  } else {
    inc(telemetry.SpecialFileMissed);
  }
  mLogger->Log(sourcePath(relPath), size >= 0 ? std::to_string(size) : std::string(), err);
  if (!utils::CheckErrorCode(err, types::EPPerm)) {
    logger->Error({"message", text, "File", relPath, "Fset", fsetName(), "Cause", err, "EstimateWalk",
                   isEstimateWalk.load()});
  }
}

void refWalk::updateMissedItemTelemetry(const types::DirEntry& entry) {
  if (entry.Type == types::ObjType::RegularFile) {
    inc(telemetry.FileMissed);
  } else if (entry.Type == types::ObjType::Folder) {
    inc(telemetry.FolderMissed);
  } else if (isSpecialType(entry.Type)) {
    inc(telemetry.SpecialFileMissed);
  }
}

void refWalk::handleSmapErr(const kit::Error& err) {
  logger->Error({"Error", "Error from smap module", "EstimateWalk", isEstimateWalk.load(), "Fset", fsetName(), "Cause",
                 err});
  screener->setErr(err);
  abort();
}

}  // namespace screener
