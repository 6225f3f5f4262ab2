// One changed object through a pool worker: conflict clearance, the choice of
// what it becomes on storage, the engine calls, and the hand-back to the
// screener. Every engine buffer taken here ends in exactly one Write,
// BackupBlobV2 or FreeMem.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "backup/fset.h"
#include "errors/errors.h"
#include "fs/generic.h"
#include "types/utils.h"
#include "utils/statattr.h"

namespace backup {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kMiB = 1 << 20;

kit::Error jobErr(kit::Error e, bool hint) { return errors::New(std::move(e), hint); }
kit::Error jobErr(const std::string& text, bool hint) { return errors::New(kit::New(text), hint); }

bool isSpecial(types::ObjType t) {
  switch (t) {
    case types::ObjType::BlockDevice:
    case types::ObjType::CharDevice:
    case types::ObjType::Socket:
    case types::ObjType::Pipe:
    case types::ObjType::ReparsePoint:
    case types::ObjType::SoftLinkFile:
    case types::ObjType::SoftLinkFolder:
    case types::ObjType::JunctionPoint:
      return true;
    default:
      return false;
  }
}

bool isBlockMethod(uint8_t m) { return m >= 3 && m <= 8; }

// Change-type names as the refusal prints them; empty outside the seven.
std::string changeTypeName(types::ChType t) {
  static const char* names[] = {"NoChange", "Added", "Modified", "Deleted", "StatModified",
                                "AddedRenameTarget", "RemovedRenameSource"};
  auto i = static_cast<size_t>(t);
  return i < std::size(names) ? names[i] : "";
}

// A relative path that leaves the set must never reach the engine.
bool outsideSet(const std::string& rel) {
  if (rel.empty()) return false;
  if (rel[0] == '/') return true;
  std::string c = utils::CleanPath(rel);
  return c == ".." || c.rfind("../", 0) == 0;
}

lumarc::AttrValue attr(std::string bytes) {
  lumarc::AttrValue v;
  v.AttrBuf = kit::Bytes(std::move(bytes));
  return v;
}

std::string hexLower(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string fmtNanos(int64_t ns) { return utils::FormatUnixTime(ns / 1000000000, ns % 1000000000); }

}  // namespace

// ---------------------------------------------------------------------------
// Collection

std::pair<std::shared_ptr<engine::Item>, bool> itemCollection::Next(const kit::Context& ctx) {
  kit::RecvCase<std::shared_ptr<uploadItem>> r(itemsCh);
  kit::RecvCase<kit::Unit> done(ctx.Done());
  if (kit::Select(r, done) == 1 || !r.ok) return {nullptr, false};
  return {std::move(r.value), true};
}

// ---------------------------------------------------------------------------
// Item

bool uploadItem::cloudHC() const { return bJob->hcacheType == spec::CloudSQLiteHC; }
bool uploadItem::aborted() const { return bJob->isAborted(); }
void uploadItem::gate(const std::string& stage) const { bJob->enforce(stage); }

AttrSettings uploadItem::attrSettings() const {
  AttrSettings s;
  s.CTimeInSec = bJob->cTimeInSec;
  s.AttrBackupOption = bJob->attrBackupOption;
  s.FsetType = bJob->info.Type;
  s.SourcePath = bJob->info.SourcePath;
  s.MaxSmallAttrSize = bJob->csetConfig.maxSmallAttrSize;
  return s;
}

void uploadItem::logFailure(const char* message, const kit::Error& err, const char* key) {
  bJob->logger->Error(
      {"message", message, "Fset", bJob->info.Name, key, item.serverPath, "Error", err ? err.Text() : std::string()});
}

kit::Error uploadItem::Process(const kit::Context&) {
  screener::spec::Item& it = *item.sItem;
  gate("Process of " + item.serverPath);
  if (kit::Error e = processItem()) it.Err = e;
  kit::Error itemErr = it.Err;
  bJob->doneChan.Send(item.sItem);
  if (const errors::Error* je = errors::AsJobError(itemErr); je && je->IsAbortable()) {
    bJob->abort();
    bJob->setBackupError(itemErr);
  }
  return nullptr;
}

kit::Error uploadItem::processItem() {
  screener::spec::Item& it = *item.sItem;
  if (kit::Error e = bJob->screener->WaitForConflict(it.CCSeqID)) {
    logFailure("Error from conflict checker", e);
    return jobErr(e, false);
  }
  if (aborted()) return jobErr("backup job abort detected in processItem", false);
  if (outsideSet(it.RelativePath)) {
    kit::Error e = jobErr("path outside the backup set", false);
    logFailure("Refused item", e);
    return e;
  }
  switch (it.ChType) {
    case types::ChType::Added:
    case types::ChType::Modified:
    case types::ChType::Deleted:
    case types::ChType::StatModified:
      bJob->updateFileInProcess(it);
      break;
    default: {
      kit::Error e =
          jobErr("Change type '" + changeTypeName(it.ChType) + "' is not supported in ostrand", true);
      logFailure(e.Text().c_str(), e);
      return e;
    }
  }
  if (it.ChType == types::ChType::Deleted) return handleDelete();

  dataio::BackupObjParams op;
  op.RelPath = it.RelativePath;
  op.ObjType = it.ObjType;
  op.Flag = it.Flag;
  op.ObjCtx = kit::Bytes(it.ObjCtx);
  auto src = bJob->readHandler->Prepare(op);
  if (!src.ok()) {
    logFailure("Error from readHandler Prepare API", src.error());
    return jobErr(src.error(), false);
  }
  kit::Error out;
  bool upload = it.ChType != types::ChType::StatModified ||
                (cloudHC() && it.ObjType == types::ObjType::RegularFile && it.OldCksum.empty());
  out = upload ? handleUpload(**src) : handleStatChange(**src);
  if (kit::Error e = (*src)->Commit(out)) logFailure("Failed to commit", e);
  return out;
}

// ---- Deletions

kit::Error uploadItem::handleDelete() {
  lumarc::AttrMap attrs;
  attrs["SPath"] = attr(bJob->info.SourcePath);
  if (item.sItem->ObjType == types::ObjType::Folder) return deleteFolder(attrs);
  return deleteFile(attrs);
}

kit::Error uploadItem::deleteFolder(const lumarc::AttrMap& attrs) {
  if (kit::Error e = bJob->lu->DeleteFolder(item.serverPath, 0, 0, item.sItem->Stat.PrevMTime, attrs)) {
    logFailure("Error deleting folder", e, "Folder");
    return errors::TranslateLuErr(e);
  }
  return nullptr;
}

kit::Error uploadItem::deleteFile(const lumarc::AttrMap& attrs) {
  const screener::spec::Item& it = *item.sItem;
  if (kit::Error e = deleteHCInfo()) {
    bJob->logger->Error({"message", "Failed to delete hcache info from storage", "Fset", bJob->info.Name, "File",
                         item.serverPath, "SyncMethod", static_cast<int>(it.SyncMethod), "Error", e.Text()});
    return jobErr(e, true);
  }
  if (kit::Error e = bJob->lu->Delete(item.serverPath, it.Stat.PrevSize, it.Stat.PrevSize, it.Stat.PrevMTime,
                                      spec::LumarcSyncMethodName(it.SyncMethod), attrs)) {
    logFailure("Error deleting file", e);
    return errors::TranslateLuErr(e);
  }
  return nullptr;
}

kit::Error uploadItem::deleteHCInfo() {
  if (!cloudHC()) return nullptr;
  const screener::spec::Item& it = *item.sItem;
  if (it.SyncMethod == 2) {
    fset::spec::ResetBlobParams p;
    p.Path = it.RelativePath;
    p.GUID = std::string(it.Attr.GUID.view());
    p.ResourceID = std::string(it.Attr.ResourceID.view());
    return bJob->smapHandle->ResetBlobFileChecksum(p);
  }
  auto name = bJob->lu->GetHCFileName(item.serverPath);
  if (!name.ok()) return errors::TranslateLuErr(name.error());
  if (!bJob->hcSyncer) return kit::New("no cloud hash-cache copy");
  return bJob->hcSyncer->DeleteFile(*name);
}

// ---- Metadata-only updates

kit::Error uploadItem::handleStatChange(dataio::BackupFile& src) {
  screener::spec::Item& it = *item.sItem;
  auto st = getLuStats(it, spec::StatAttrV1);
  if (!st.ok()) {
    logFailure("Error in getting luStats", st.error());
    return st.error();
  }
  std::string method = "Folder";
  if (it.ObjType != types::ObjType::Folder) {
    auto m = bJob->lu->GetSyncMethod(item.serverPath, *st, spec::LumarcSyncMethodName(it.SyncMethod), false);
    if (!m.ok()) {
      logFailure("Error in getting syncmethod", m.error(), "Item");
      return errors::TranslateLuErr(m.error());
    }
    method = *m;
    if (bJob->overrideSyncMethodTo8M && method != "FileBlob") method = "File8M";
  }
  uint8_t n = spec::VZSyncMethod(method);
  it.SyncMethod = n;
  auto attrs = populateAttrs(it, attrSettings(), src, bJob->logger.get());
  if (!attrs.ok()) return attrs.error();
  if ((bJob->attrBackupOption & types::AttrBackupCksum) && it.ObjType != types::ObjType::Folder &&
      !it.OldCksum.empty()) {
    (*attrs)["Cksum"] = attr(it.OldCksum);
  }
  if (n == 1) {
    if (kit::Error e = bJob->lu->CreateFolderV2(item.serverPath, *st, *attrs, (it.Flag & types::SkipBatchWait) != 0)) {
      logFailure("Failed to backup folder", e);
      return errors::TranslateLuErr(e);
    }
  } else if (n == 2) {
    auto buf = bJob->lu->AllocMem(0);
    if (!buf.ok()) {
      logFailure("Alloc failed", buf.error());
      return errors::TranslateLuErr(buf.error());
    }
    if (kit::Error e = bJob->lu->BackupBlobV2(std::move(*buf), item.serverPath, *st, *attrs, nullptr)) {
      logFailure("Failed to backup blob", e);
      return errors::TranslateLuErr(e);
    }
    it.NewCksum = it.OldCksum;
  } else if (isBlockMethod(n)) {
    auto f = bJob->lu->StartFile(item.serverPath, *st, method);
    if (!f.ok()) {
      logFailure("Failed to open file on storage", f.error());
      return errors::TranslateLuErr(f.error());
    }
    struct closer {
      lumarc::BackupFileOp& f;
      ~closer() { f.Close(); }
    } c{**f};
    if (kit::Error e = (*f)->WriteAttributes(*attrs)) {
      logFailure("Failed to commit attrs of file on storage", e);
      return errors::TranslateLuErr(e);
    }
    if (kit::Error e = (*f)->Commit(*st)) {
      logFailure("Failed to commit file on storage", e);
      return errors::TranslateLuErr(e);
    }
    it.NewCksum = it.OldCksum;
  } else {
    return jobErr("syncMethod " + std::to_string(n) + " not supported", true);
  }
  if (bJob->logFileStatAndMetadata && it.ObjType == types::ObjType::RegularFile) logFileMetadataAndStats("");
  return nullptr;
}

// ---- Uploads

kit::Error uploadItem::handleUpload(dataio::BackupFile& src) {
  screener::spec::Item& it = *item.sItem;
  if (bJob->statBeforeUpload) {
    auto s = src.GetStat();
    if (!s.ok()) {
      logFailure("Error in getting stats", s.error());
      return jobErr(s.error(), false);
    }
    it.Stat.MTime = s->Mtime;
    it.Stat.Size = it.ObjType == types::ObjType::RegularFile ? s->Size : 0;
  }
  auto st = getLuStats(it, spec::StatAttrV1);
  if (!st.ok()) {
    logFailure("Error in getting luStats", st.error());
    return jobErr(st.error(), false);
  }
  auto attrs = populateAttrs(it, attrSettings(), src, bJob->logger.get());
  if (!attrs.ok()) return attrs.error();

  uint8_t n = 0;
  if (it.ObjType == types::ObjType::Folder) {
    n = 1;
  } else if (isSpecial(it.ObjType)) {
    it.SyncMethod = 2;
    return processSpecialFile(src, *st, *attrs);
  } else if (it.ObjType == types::ObjType::RegularFile) {
    auto m = bJob->lu->GetSyncMethod(item.serverPath, *st, spec::LumarcSyncMethodName(it.SyncMethod), false);
    if (!m.ok()) {
      logFailure("Error in getting syncmethod", m.error(), "Item");
      return errors::TranslateLuErr(m.error());
    }
    std::string method = *m;
    if (bJob->overrideSyncMethodTo8M && method != "FileBlob") method = "File8M";
    n = spec::VZSyncMethod(method);
  } else {
    kit::Error e = jobErr("Object type " + std::to_string(static_cast<int>(it.ObjType)) + " not supported", true);
    logFailure(e.Text().c_str(), e, "Item");
    return e;
  }
  it.SyncMethod = n;
  if (n == 1) return processFolder(*st, *attrs);
  if (n == 2) return processBlobFile(src, *st, *attrs);
  if (isBlockMethod(n)) return processBlockFile(n, src, *st, *attrs);
  return jobErr("syncMethod " + std::to_string(n) + " not supported", true);
}

kit::Error uploadItem::processFolder(const lumarc::FileStat& st, lumarc::AttrMap& attrs) {
  const screener::spec::Item& it = *item.sItem;
  if (bJob->attrBackupOption & types::AttrBackupATime) {
    attrs["ATime"] = attr(utils::PutUint64(static_cast<uint64_t>(it.Attr.NanoAccessTime)));
  }
  if (kit::Error e = bJob->lu->CreateFolderV2(item.serverPath, st, attrs, (it.Flag & types::SkipBatchWait) != 0)) {
    logFailure("Failed to create folder", e);
    return errors::TranslateLuErr(e);
  }
  return nullptr;
}

kit::Error uploadItem::processSpecialFile(dataio::BackupFile& src, const lumarc::FileStat& st,
                                          lumarc::AttrMap& attrs) {
  const screener::spec::Item& it = *item.sItem;
  if (it.Stat.Size != 0) return jobErr("special file size: " + std::to_string(it.Stat.Size) + " is non zero", false);
  gate("processSpecialFile of " + item.serverPath);
  auto content = src.ReadSpecial();
  if (!content.ok()) {
    logFailure("Failed to read special file", content.error());
    return jobErr(content.error(), false);
  }
  if (content->IsNil()) return jobErr("readSpecial returned nil", false);
  attrs["i"] = attr(content->str());
  auto buf = bJob->lu->AllocMem(0);
  if (!buf.ok()) {
    logFailure("Alloc failed for special file", buf.error());
    return errors::TranslateLuErr(buf.error());
  }
  if (kit::Error e = bJob->lu->BackupBlobV2(std::move(*buf), item.serverPath, st, attrs, nullptr)) {
    logFailure("Failed to backup special file", e);
    return errors::TranslateLuErr(e);
  }
  return nullptr;
}

// ---- Small files

kit::Error uploadItem::processBlobFile(dataio::BackupFile& src, lumarc::FileStat& st, lumarc::AttrMap& attrs) {
  screener::spec::Item& it = *item.sItem;
  if (it.Stat.Size > UINT32_MAX) return jobErr("small file too large: " + std::to_string(it.Stat.Size), false);
  auto alloc = bJob->lu->AllocMem(static_cast<uint32_t>(it.Stat.Size));
  if (!alloc.ok()) {
    logFailure("Alloc failed", alloc.error());
    return errors::TranslateLuErr(alloc.error());
  }
  lumarc::BufferPtr buf = std::move(*alloc);
  auto space = buf->Capacity().first(std::min<size_t>(buf->Capacity().size(), it.Stat.Size));
  uint64_t got = 0;
  auto t0 = Clock::now();
  if (!space.empty()) {
    auto r = src.ReadAt(std::span<char>(reinterpret_cast<char*>(space.data()), space.size()), 0);
    got = r.value;
    if (r.err && !generic::IsEOF(r.err)) {
      logFailure("Failed to read file", r.err);
      bJob->lu->FreeMem(std::move(buf));
      return jobErr(r.err, false);
    }
  }
  bJob->readTime.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  bJob->dataRead.fetch_add(got);
  if (aborted()) {
    bJob->lu->FreeMem(std::move(buf));
    it.Aborted = true;
    return nullptr;
  }
  if (got < it.Stat.Size) (void)buf->SetLen(got);
  st.Size = st.DuSize = got;
  it.Stat.Size = got;
  auto cks = manageBlobChecksum(std::move(buf), attrs);
  if (!cks.ok()) return cks.error();
  auto& [sums, send] = *cks;
  if (kit::Error e = bJob->lu->BackupBlobV2(std::move(send), item.serverPath, st, attrs, &sums)) {
    logFailure("Failed to backup blob", e);
    return errors::TranslateLuErr(e);
  }
  return nullptr;
}

kit::Result<std::pair<std::map<lumarc::HashAlgo, std::string>, lumarc::BufferPtr>> uploadItem::manageBlobChecksum(
    lumarc::BufferPtr buf, lumarc::AttrMap& attrs) {
  screener::spec::Item& it = *item.sItem;
  lumarc::HashAlgo algo = bJob->snapInfo->GetChecksumAlgo();
  std::map<lumarc::HashAlgo, std::string> sums;
  std::string digest;
  bool withCksum = (bJob->attrBackupOption & types::AttrBackupCksum) != 0;
  if (withCksum || cloudHC()) {
    auto d = calculateCksum(buf->Slice(), algo);
    if (!d.ok()) {
      logFailure("Failed to calculate checksum", d.error());
      bJob->lu->FreeMem(std::move(buf));
      return errors::TranslateLuErr(d.error());
    }
    digest = std::move(*d);
    sums[algo] = digest;
    if (withCksum) attrs["Cksum"] = attr(digest);
  }
  if (cloudHC()) {
    it.NewCksum = digest;
    if (digest == it.OldCksum) {
      // Already stored: the object's stat, attributes and checksum go without the bytes.
      auto empty = bJob->lu->AllocMem(0);
      if (!empty.ok()) {
        logFailure("Alloc failed", empty.error());
        bJob->lu->FreeMem(std::move(buf));
        return errors::TranslateLuErr(empty.error());
      }
      bJob->lu->FreeMem(std::move(buf));
      buf = std::move(*empty);
    } else {
      fset::spec::ResetBlobParams p;
      p.Path = it.RelativePath;
      p.GUID = std::string(it.Attr.GUID.view());
      p.ResourceID = std::string(it.Attr.ResourceID.view());
      if (kit::Error e = bJob->smapHandle->ResetBlobFileChecksum(p)) {
        logFailure("Failed to reset blob file checksum", e);
        bJob->lu->FreeMem(std::move(buf));
        return jobErr(e, true);
      }
    }
  }
  if (bJob->logFileStatAndMetadata && it.ObjType == types::ObjType::RegularFile) logFileMetadataAndStats(digest);
  return std::make_pair(std::move(sums), std::move(buf));
}

kit::Result<std::string> uploadItem::calculateCksum(std::span<const uint8_t> data, lumarc::HashAlgo algo) {
  auto op = bJob->lu->GetNewChecksumOp(algo);
  if (!op.ok()) return op.error();
  if (auto [n, e] = (*op)->Write(data); e) return e;
  auto [sum, e] = (*op)->Sum("");
  if (e) return e;
  return sum;
}

// ---- Block files

kit::Result<uint32_t> uploadItem::getDefaultReadSize(uint8_t m) {
  // 256 KiB and 512 KiB blocks read like 64 KiB ones: a whole number of blocks per MiB.
  if (m >= 3 && m <= 5) return kMiB;
  if (m == 6 || m == 7) return 4 * kMiB;
  if (m == 8) return 8 * kMiB;
  return jobErr("unsupported syncmethod: " + std::to_string(m), false);
}

kit::Result<uploadItem::readerConfig> uploadItem::getFileReaderConfig(uint8_t m) {
  readerConfig rc;
  auto& h = bJob->fileReaderConfigHandler;
  if (!h) {
    auto rs = getDefaultReadSize(m);
    if (!rs.ok()) return rs.error();
    rc.readSize = *rs;
    return rc;
  }
  const screener::spec::Item& it = *item.sItem;
  uint32_t block = spec::VZSyncMethodSize(spec::LumarcSyncMethodName(m));
  spec::FileReaderConfigParams p{it.RelativePath, it.Stat.Size, block, it.ObjType};
  auto rs = h->GetReadSize(p);
  if (!rs.ok()) return kit::Wrap(rs.error(), "failed to get read size from file read config handler");
  if (block == 0) return jobErr("unsupported syncmethod: " + std::to_string(m), false);
  if (*rs == 0 || *rs % block != 0) {
    return kit::New("expecting read size (" + std::to_string(*rs) +
                    ") to be greter than zero and multiple of block size (" + std::to_string(block) + ")");
  }
  rc.readSize = *rs;
  bool digest = (bJob->attrBackupOption & types::AttrBackupCksum) || cloudHC();
  if (!digest && !bJob->isLiveBackup.load() && rc.readSize < it.Stat.Size) {
    auto n = h->GetParallelReaders(p);
    if (!n.ok()) return kit::Wrap(n.error(), "failed to get parallel readers from file read config handler");
    rc.readers = *n;
  }
  return rc;
}

namespace {

// An open engine file and, in cloud mode, the local copy of its hash-cache file.
struct blockFile {
  std::unique_ptr<lumarc::BackupFileOp> lumarcFile;
  std::string hcFileName;
  std::string hcConfigDir;
  std::string syncMethod;
  std::string path;
  uploadItem* u = nullptr;
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    if (lumarcFile) lumarcFile->Close();  // none when the engine refused to start the file
    if (!hcFileName.empty()) {
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path(hcConfigDir) / hcFileName, ec);
      if (ec) {
        u->bJob->logger->Error({"message", "Failed to delete local hcache file", "Fset", u->bJob->info.Name, "File",
                                path, "SyncMethod", syncMethod, "Error", ec.message()});
      }
    }
  }
  ~blockFile() { close(); }
};

kit::Result<std::unique_ptr<blockFile>> startBlockFile(uploadItem& u, const lumarc::FileStat& st,
                                                       const std::string& method) {
  auto bf = std::make_unique<blockFile>();
  bf->hcConfigDir = u.bJob->hcConfigDir;
  bf->syncMethod = method;
  bf->path = u.item.serverPath;
  bf->u = &u;
  std::string hcName;
  if (u.cloudHC()) {
    auto n = u.bJob->lu->GetHCFileName(u.item.serverPath);
    if (!n.ok()) {
      u.logFailure("Failed to get hcache file name", n.error());
      return errors::TranslateLuErr(n.error());
    }
    if (!u.bJob->hcSyncer) return kit::New("failed to get hcache file from cloud: no cloud hash-cache copy");
    if (kit::Error e = u.bJob->hcSyncer->Get(u.item.serverPath, *n, u.bJob->hcConfigDir)) {
      u.logFailure("Failed to get hcache file from cloud", e);
      return kit::Wrap(e, "failed to get hcache file from cloud");
    }
    hcName = *n;
  }
  auto f = u.bJob->lu->StartFile(u.item.serverPath, st, method);
  if (!f.ok()) {
    u.logFailure("Failed to open file on storage", f.error());
    if (!hcName.empty()) {
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path(bf->hcConfigDir) / hcName, ec);
    }
    return errors::TranslateLuErr(f.error());
  }
  bf->lumarcFile = std::move(*f);
  bf->hcFileName = hcName;
  return bf;
}

kit::Error commitBlockFile(uploadItem& u, blockFile& bf, const lumarc::FileStat& st, const lumarc::AttrMap& attrs) {
  if (!attrs.empty()) {
    if (kit::Error e = bf.lumarcFile->WriteAttributes(attrs)) {
      u.logFailure("Failed to commit attrs of file on storage", e);
      return errors::TranslateLuErr(e);
    }
  }
  if (kit::Error e = bf.lumarcFile->Commit(st)) {
    u.logFailure("Failed to commit file on storage", e);
    return errors::TranslateLuErr(e);
  }
  if (u.cloudHC() && !bf.hcFileName.empty()) {
    std::string local = (std::filesystem::path(bf.hcConfigDir) / bf.hcFileName).string();
    if (kit::Error e = u.bJob->hcSyncer->Sync(local, bf.hcFileName, false)) {
      u.logFailure("Failed to sync hcache file", e);
      return errors::New(kit::Wrap(e, "failed to sync hcache file"), true);
    }
  }
  return nullptr;
}

// Pieces of one file for the parallel readers.
class fileChunkCollection;

class fileChunk : public engine::Item {
 public:
  fileChunk(uint64_t off, uint32_t rs, uploadItem* u, dataio::BackupFile* src, lumarc::BackupFileOp* f)
      : offset(off), readSize(rs), u_(u), src_(src), file_(f) {}
  kit::Error Process(const kit::Context&) override {
    u_->gate("processFileChunk of " + u_->item.serverPath + " at offset " + std::to_string(offset));
    uint64_t size = u_->item.sItem->Stat.Size;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(readSize, size - offset));
    auto alloc = u_->bJob->lu->AllocMem(want);
    if (!alloc.ok()) {
      u_->logFailure("Alloc failed", alloc.error());
      return errors::TranslateLuErr(alloc.error());
    }
    lumarc::BufferPtr buf = std::move(*alloc);
    auto space = buf->Capacity().first(std::min<size_t>(buf->Capacity().size(), want));
    auto t0 = Clock::now();
    auto r = src_->ReadAt(std::span<char>(reinterpret_cast<char*>(space.data()), space.size()), offset);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    if (r.err && !generic::IsEOF(r.err)) {
      u_->logFailure("Failed to read file", r.err);
      u_->bJob->lu->FreeMem(std::move(buf));
      return errors::New(r.err, false);
    }
    if (r.value != want) {
      kit::Error e = kit::New("short read: expected " + std::to_string(want) + " bytes, got " +
                              std::to_string(r.value) + " bytes");
      u_->logFailure("Error reading file", e);
      u_->bJob->lu->FreeMem(std::move(buf));
      return errors::New(e, false);
    }
    u_->bJob->readTime.fetch_add(took);
    u_->bJob->dataRead.fetch_add(r.value);
    if (kit::Error e = file_->Write(offset, std::move(buf))) {
      u_->logFailure("Failed to write", e);
      return errors::TranslateLuErr(e);
    }
    return nullptr;
  }

  uint64_t offset;
  uint32_t readSize;

 private:
  uploadItem* u_;
  dataio::BackupFile* src_;
  lumarc::BackupFileOp* file_;
};

class fileChunkCollection : public engine::Collection {
 public:
  fileChunkCollection(uploadItem* u, dataio::BackupFile* src, lumarc::BackupFileOp* f, uint32_t rs)
      : u_(u), src_(src), file_(f), readSize_(rs) {}
  std::pair<std::shared_ptr<engine::Item>, bool> Next(const kit::Context&) override {
    std::lock_guard l(mu_);
    if (u_->aborted()) {
      u_->item.sItem->Aborted = true;
      return {nullptr, false};
    }
    if (nextOffset_ >= u_->item.sItem->Stat.Size) return {nullptr, false};
    auto c = std::make_shared<fileChunk>(nextOffset_, readSize_, u_, src_, file_);
    nextOffset_ += readSize_;
    return {c, true};
  }

 private:
  uploadItem* u_;
  dataio::BackupFile* src_;
  lumarc::BackupFileOp* file_;
  uint32_t readSize_;
  std::mutex mu_;
  uint64_t nextOffset_ = 0;
};

}  // namespace

kit::Error uploadItem::processBlockFile(uint8_t m, dataio::BackupFile& src, lumarc::FileStat& st,
                                        lumarc::AttrMap& attrs) {
  auto rc = getFileReaderConfig(m);
  if (!rc.ok()) {
    logFailure("Failed to get file reader config", rc.error());
    return kit::Wrap(rc.error(), "failed to get file reader config");
  }
  std::string method = spec::LumarcSyncMethodName(m);
  auto bf = startBlockFile(*this, st, method);
  if (!bf.ok()) return bf.error();
  std::string digest;
  if (rc->readers < 2) {
    auto d = readAndWriteFileChunks(src, *(*bf)->lumarcFile, st, attrs, rc->readSize);
    if (!d.ok()) return d.error();
    digest = std::move(*d);
  } else if (kit::Error e = readAndWriteFileChunksParallel(src, *(*bf)->lumarcFile, rc->readSize, rc->readers)) {
    return e;
  }
  if (item.sItem->Aborted) return nullptr;
  if (kit::Error e = commitBlockFile(*this, **bf, st, attrs)) return e;
  if (bJob->logFileStatAndMetadata && item.sItem->ObjType == types::ObjType::RegularFile) {
    logFileMetadataAndStats(digest);
  }
  return nullptr;
}

kit::Result<std::string> uploadItem::readAndWriteFileChunks(dataio::BackupFile& src, lumarc::BackupFileOp& file,
                                                            lumarc::FileStat& st, lumarc::AttrMap& attrs,
                                                            uint32_t readSize) {
  screener::spec::Item& it = *item.sItem;
  bool withCksum = (bJob->attrBackupOption & types::AttrBackupCksum) != 0;
  std::unique_ptr<lumarc::ChecksumOp> ck;
  if (withCksum || cloudHC()) {
    auto op = bJob->lu->GetNewChecksumOp(bJob->snapInfo->GetChecksumAlgo());
    if (!op.ok()) {
      logFailure("Failed to get checksum object", op.error());
      return errors::TranslateLuErr(op.error());
    }
    ck = std::move(*op);
  }
  int64_t took = 0;
  uint64_t offset = 0;
  struct counters {
    fsetBackup* b;
    int64_t& took;
    uint64_t& offset;
    ~counters() {
      b->readTime.fetch_add(took);
      b->dataRead.fetch_add(offset);
    }
  } count{bJob, took, offset};
  const uint64_t size = it.Stat.Size;
  bool eof = false;
  while (offset < size && !eof) {
    gate("processBlockFile of " + item.serverPath);
    if (aborted()) {
      it.Aborted = true;
      return std::string();
    }
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(readSize, size - offset));
    auto alloc = bJob->lu->AllocMem(want);
    if (!alloc.ok()) {
      logFailure("Alloc failed", alloc.error());
      return errors::TranslateLuErr(alloc.error());
    }
    lumarc::BufferPtr buf = std::move(*alloc);
    auto space = buf->Capacity().first(std::min<size_t>(buf->Capacity().size(), want));
    auto t0 = Clock::now();
    auto r = src.ReadAt(std::span<char>(reinterpret_cast<char*>(space.data()), space.size()), offset);
    took += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    if (r.err && !generic::IsEOF(r.err)) {
      bJob->logger->Error({"message", "Failed to read file", "Fset", bJob->info.Name, "File", item.serverPath,
                           "Offset", offset, "Error", r.err.Text()});
      bJob->lu->FreeMem(std::move(buf));
      return jobErr(r.err, false);
    }
    eof = r.err && generic::IsEOF(r.err);
    if (r.value == 0) {
      bJob->lu->FreeMem(std::move(buf));
      break;
    }
    if (r.value < want) {
      if (!eof) {
        bJob->lu->FreeMem(std::move(buf));
        return jobErr("block misalignment", false);
      }
      (void)buf->SetLen(r.value);
    }
    if (ck) {
      if (auto [n, e] = ck->Write(buf->Slice()); e) {
        logFailure("Failed to write for checksum", e);
        bJob->lu->FreeMem(std::move(buf));
        return errors::TranslateLuErr(e);
      }
    }
    uint64_t at = offset;
    offset += r.value;
    if (kit::Error e = file.Write(at, std::move(buf))) {
      logFailure("Failed to write", e);
      return errors::TranslateLuErr(e);
    }
  }
  if (offset != size) {
    bJob->logger->Info({"message", "Stat size and upload size mismatch", "Fset", bJob->info.Name, "File",
                        item.serverPath, "StatSize", size, "UploadSize", offset});
  }
  std::string digest;
  if (ck) {
    auto [sum, e] = ck->Sum("");
    if (e) {
      logFailure("Failed to get checksum", e);
      return errors::TranslateLuErr(e);
    }
    digest = std::move(sum);
    if (withCksum) attrs["Cksum"] = attr(digest);
    if (cloudHC()) it.NewCksum = digest;
  }
  st.Size = st.DuSize = offset;
  it.Stat.Size = offset;
  return digest;
}

kit::Error uploadItem::readAndWriteFileChunksParallel(dataio::BackupFile& src, lumarc::BackupFileOp& file,
                                                      uint32_t readSize, uint32_t readers) {
  bJob->logger->Debug({"message", "Processing file with parallel readers using engine", "filepath", item.serverPath,
                       "fileSize", item.sItem->Stat.Size, "nReaders", readers, "readSize", readSize});
  auto chunks = std::make_shared<fileChunkCollection>(this, &src, &file, readSize);
  auto eng = engine::NewEngine(chunks, readers);
  if (kit::Error e = eng->StartAndWait(kit::Context::Background())) {
    logFailure("Failed to process file chunks", e);
    return kit::Wrap(e, "failed to process file chunks");
  }
  return nullptr;
}

void uploadItem::logFileMetadataAndStats(const std::string& cksum) {
  const screener::spec::Item& it = *item.sItem;
  const types::ActiveAttr& a = it.Attr;
  std::string path = utils::CleanPath(bJob->info.SourcePath + "/" + it.RelativePath);
  std::string ctime = bJob->cTimeInSec ? utils::FormatUnixTime(a.CreationTime, 0) : fmtNanos(a.NanoCreationTime);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  bJob->logger->Info({"message", "metadata", "path", path, "atime", fmtNanos(a.NanoAccessTime), "ctime", ctime,
                      "owner", a.OwnerName, "mimetype", a.MIMEType, "sha1", hexLower(cksum), "fset",
                      bJob->info.Name, "type", std::string(types::String(it.ObjType)), "operation",
                      std::string(types::String(it.ChType)), "currenttime",
                      fmtNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())});
  bJob->logger->Info({"message", "stats", "path", path, "size", it.Stat.Size, "mtime",
                      utils::FormatUnixTime(it.Stat.MTime, 0)});
}

}  // namespace backup
