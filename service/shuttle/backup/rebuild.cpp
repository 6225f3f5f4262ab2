// State-map rebuild from the server's listing: the engine streams every object
// of the snapshot; one reader routes each to its set's writer, which turns it
// into state-map and uncommitted rows and writes them in bulk. Every streamed
// object is given back with Done exactly once, on every path.
#include <chrono>
#include <filesystem>

#include "backup/backup.h"
#include "backup/fset.h"
#include "backup/rebuild.h"
#include "errors/errors.h"
#include "kit/clock.h"
#include "kit/thread.h"
#include "fsetlist/spec.h"
#include "logger/panichandler.h"
#include "migrationutils/migrationutils.h"
#include "types/msgpack.h"
#include "types/utils.h"
#include "utils/statattr.h"

namespace backup {
namespace {

constexpr auto kIdleFlush = std::chrono::seconds(2);
constexpr auto kStatsDumpEvery = std::chrono::minutes(15);

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

constexpr const char* kPropDB = "prop.db";

// Digests of empty content, by the snapshot's algorithm.
constexpr std::string_view kEmptySHA1{
    "\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf\xef\x95\x60\x18\x90\xaf\xd8\x07\x09", 20};
constexpr std::string_view kEmptySHA256{
    "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
    "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
    32};

// Only block files have a hash-cache file of their own.
bool hasHCFile(const std::string& syncMethod) { return syncMethod != "Folder" && syncMethod != "FileBlob"; }

}  // namespace

std::string getDestPathHandle(const std::string& path) {
  // "/set/x/y" -> "/set"; "/" or "" -> "".
  if (path.size() < 2 || path[0] != '/') return {};
  size_t end = path.find('/', 1);
  std::string first = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  return first.empty() ? std::string() : "/" + first;
}

std::optional<std::string> setRelativePath(const std::string& objPath, const std::string& destPath) {
  if (objPath.rfind(destPath + "/", 0) != 0) return std::nullopt;
  std::string rel = objPath.substr(destPath.size() + 1);
  if (rel.empty() || rel[0] == '/') return std::nullopt;
  std::string clean = utils::CleanPath(rel);
  if (clean.empty() || clean == "." || clean == ".." || clean.rfind("../", 0) == 0 || clean[0] == '/') {
    return std::nullopt;
  }
  return clean;
}

void smapRebuildObj::setError(const kit::Error& e) {
  std::lock_guard g(errMu);
  if (err) return;
  logger->Info({"message", "Setting error in smapRebuildObj", "Error", e.Text()});
  err = e;
}

kit::Error smapRebuildObj::error() {
  std::lock_guard g(errMu);
  return err;
}

bool smapRebuildObj::aborted() const {
  bool v = false, ok = false;
  return abortCh.TryRecv(v, ok) && !ok;
}

kit::Error smapRebuildObj::skipOrphanQnObj(const std::string& destPath, lumarc::MapQnObjOp& obj) {
  if (cloudHC) {
    // The cloud copy would keep hash-cache files no set accounts for.
    logger->Error({"message", "Found orphan object: no fset for destpath, failing the rebuild", "DestPath", destPath,
                   "Path", obj.Path()});
    return kit::New("Found orphan object, failing the rebuild: " + obj.Path());
  }
  logger->Info({"message", "Found orphan object: no fset for destpath, skipping it", "DestPath", destPath, "Path",
                obj.Path()});
  {
    std::unique_lock g(b->statsMtx);
    ++b->smapRebuildStats[destPath].SmapRebuildOrphanEntryCount;
  }
  obj.Done(false);
  return nullptr;
}

kit::Error smapRebuildObj::sendQnObj(const std::string& destPath, std::unique_ptr<lumarc::MapQnObjOp>& obj) {
  auto it = smapWriterChan.find(destPath);
  // A path that names no place inside its set is never looked up or written.
  std::string path = obj->Path();
  if (it == smapWriterChan.end() || (path != destPath && !setRelativePath(path, destPath))) {
    kit::Error e = skipOrphanQnObj(destPath, *obj);
    if (e) obj->Done(true);
    return e;
  }
  std::shared_ptr<lumarc::MapQnObjOp> shared(std::move(obj));
  kit::SendCase<std::shared_ptr<lumarc::MapQnObjOp>> send(it->second, shared);
  kit::RecvCase<bool> abort(abortCh);
  if (kit::Select(send, abort) == 1 || !send.ok) {
    logger->Info({"message", "Received abort in smap reader"});
    shared->Done(true);
    return kit::New("abort received in smap reader");
  }
  return nullptr;
}

void smapRebuildObj::drainObjChan(lumarc::QnObjChannelOp& stream, const kit::Error& e) {
  logger->Info({"message", "Draining objChan in map rebuild", "Error", e ? e.Text() : std::string("unknown error")});
  for (;;) {
    auto n = stream.NextObject();
    if (n.Err) {
      logger->Info({"message", "NextObject failed during draining channel", "Error", n.Err.Text()});
      return;
    }
    if (n.Done || !n.Obj) return;
    n.Obj->Done(static_cast<bool>(e));
  }
}

void smapRebuildObj::reader(lumarc::QnObjChannelOp& stream) {
  bool first = true;
  for (;;) {
    b->pauser->Enforce("smapReader");
    if (error()) {
      drainObjChan(stream, error());
      return;
    }
    auto n = stream.NextObject();
    if (n.Err) {
      logger->Error({"message", "NextObject failed", "Error", n.Err.Text()});
      setError(errors::TranslateLuErr(n.Err));
      return;
    }
    if (n.Done || !n.Obj) return;
    if (first) {
      first = false;
      if (b->progressLogger) b->progressLogger->Log("Folder listing download begin");
      logger->Info({"message", "Starting SMAP rebuild"});
      b->smapRebuildInProgress.store(true);
    }
    std::string path = n.Obj->Path();
    kit::Error e;
    if (path == "/" || path.rfind("/.metadata", 0) == 0) {
      if (cloudHC && hasHCFile(n.Obj->SyncMethod())) {
        auto queued = queueHCFile(path);
        if (!queued.ok()) {
          logger->Error({"message", "Failed to get hcache file name for path", "Path", path, "Error",
                         queued.error().Text()});
          e = errors::TranslateLuErr(queued.error());
        } else if (!*queued) {
          e = kit::New("abort received in smap reader");
        }
      }
      if (!e) {
        n.Obj->Done(false);
        continue;
      }
      n.Obj->Done(true);
      setError(e);
      drainObjChan(stream, e);
      return;
    }
    std::string dest = getDestPathHandle(path);
    if (dest.empty()) {
      logger->Error({"message", "invalid destpath of path", "Path", path});
      e = kit::New("invalid destpath of path '" + path + "' found");
      n.Obj->Done(true);
    } else {
      e = sendQnObj(dest, n.Obj);  // the object is given back on every path
    }
    if (e) {
      setError(e);
      drainObjChan(stream, e);
      return;
    }
  }
}

kit::Result<std::pair<std::optional<fset::spec::Entry>, std::optional<fset::spec::UncommitedEntry>>>
smapRebuildObj::getEntryFromQnObj(const std::string& rel, lumarc::MapQnObjOp& obj) {
  std::string guid, resType, resID;
  for (const auto& a : obj.SliceAttrs()) {
    std::string id = a->AttrId();
    if (id == "v") guid = std::string(a->AttrBuf());
    else if (id == "w") resID = std::string(a->AttrBuf());
    else if (id == "ResourceType") resType = std::string(a->AttrBuf());
  }
  std::string method = obj.SyncMethod();
  std::string_view raw = obj.StatAttr();
  std::optional<fset::spec::UncommitedEntry> inflight;
  if (obj.IsUncommitted() && raw.empty()) {
    inflight = fset::spec::UncommitedEntry{rel, 1,
                                           method == "Folder" ? types::ObjType::Folder : types::ObjType::RegularFile,
                                           guid, resType, resID};
    return std::make_pair(std::optional<fset::spec::Entry>(), inflight);
  }
  auto st = utils::UnmarshalStatAttr(raw);
  if (!st.ok()) return kit::Wrap(st.error(), "failed to unmarshal stat attrs in smap rebuild for path=" + rel);
  auto type = static_cast<types::ObjType>(st->ObjType);
  if (obj.IsUncommitted()) inflight = fset::spec::UncommitedEntry{rel, 1, type, guid, resType, resID};
  fset::spec::Entry e;
  e.Path = rel;
  e.Type = type;
  e.SyncMethod = spec::VZSyncMethod(method);
  e.Size = obj.Size();
  e.GUID = guid;
  e.ResourceType = resType;
  e.ResourceID = resID;
  if (obj.ErrCode().empty()) {
    // An object stored with an error keeps mtime 0 and no detectors, so the
    // next scan sees it as changed.
    e.MTime = obj.Mtime();
    e.MetaCD = st->MetaChDetector.str();
    e.DataCD = st->DataChDetector.str();
  }
  return std::make_pair(std::optional<fset::spec::Entry>(std::move(e)), inflight);
}

kit::Result<mapEntry> smapRebuildObj::processQnObj(lumarc::MapQnObjOp& obj, const std::string& destPath,
                                                   const spec::FsetHelper& h) {
  mapEntry out;
  std::string path = obj.Path();
  if (cloudHC && hasHCFile(obj.SyncMethod())) {
    auto queued = queueHCFile(path);
    if (!queued.ok()) {
      return kit::Wrap(errors::TranslateLuErr(queued.error()), "failed to get hcache file name for path " + path);
    }
    if (!*queued) return kit::New("abort received in smap writer");
  }
  if (path == destPath) {
    fset::spec::Entry root;
    root.Path = std::string(types::BaseFsetDirectoryPath);
    root.Type = types::ObjType::Folder;
    root.SyncMethod = 1;
    root.MTime = obj.Mtime();
    out.smapEntry = std::move(root);
    return out;
  }
  auto rel = setRelativePath(path, destPath);
  if (!rel) return kit::New("unusable object path '" + path + "' for fset " + destPath);
  auto got = getEntryFromQnObj(*rel, obj);
  if (!got.ok()) return kit::Wrap(got.error(), "failed to get entry from qn obj");
  out.smapEntry = std::move(got->first);
  out.inflightEntry = std::move(got->second);
  if (out.smapEntry) {
    if (kit::Error e = setBlobChecksum(obj, *out.smapEntry)) {
      return kit::Wrap(e, "failed to set blob checksum for path " + *rel);
    }
  }
  if (out.smapEntry && h.DataIOReadHandle) {
    auto t0 = std::chrono::steady_clock::now();
    auto id = h.DataIOReadHandle->GetID(*rel, "");
    int64_t ms = msSince(t0);
    if (!id.ok()) {
      logger->Error({"message", "Failed to get ID of file", "Path", *rel, "DestPath", destPath, "Error",
                     id.error().Text()});
      out.failedEntry = fset::spec::UncommitedEntry{*rel, 1, out.smapEntry->Type, {}, {}, {}};
      auto ph = utils::EncodeFRN(types::FRN{-1, -1});
      if (!ph.ok()) return kit::Wrap(ph.error(), "failed to encode placeholder fileID for path " + *rel);
      out.smapEntry->FileID = *ph;
    } else if (id->empty() && h.WalkType == types::WalkType::IDWalk) {
      return kit::New("fileID is nil for IDWalk at path " + *rel + ", destPath " + destPath);
    } else {
      out.smapEntry->FileID = id->str();
    }
    std::unique_lock g(b->statsMtx);
    spec::SmapRebuildStats& s = b->smapRebuildStats[destPath];
    ++s.SmapRebuildFetchIDCount;
    s.SmapRebuildFetchIDElapsed += ms;
  }
  return out;
}

kit::Error smapRebuildObj::setBlobChecksum(lumarc::MapQnObjOp& obj, fset::spec::Entry& e) {
  constexpr uint8_t kFileBlob = 2;
  if (!cloudHC || e.SyncMethod != kFileBlob) return nullptr;
  if (e.Size == 0) {
    bool sha256 = b->snapInfo && b->snapInfo->GetChecksumAlgo() == lumarc::HashAlgo::SHA256;
    e.Cksum = std::string(sha256 ? kEmptySHA256 : kEmptySHA1);
    return nullptr;
  }
  auto [sum, err] = obj.GetBlobChecksum();
  if (err) return kit::Wrap(errors::TranslateLuErr(err), "failed to get blob checksum for path " + e.Path);
  if (sum.empty()) return kit::New("blob checksum is empty for path " + e.Path);
  e.Cksum = std::move(sum);
  return nullptr;
}

kit::Result<bool> smapRebuildObj::queueHCFile(const std::string& path) {
  auto name = b->lu->GetHCFileName(path);
  if (!name.ok()) return name.error();
  // The worker deletes the local file after returning it: the name must stay
  // inside the hash-cache folder.
  if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
    return kit::New("invalid hcache file name '" + *name + "' for path " + path);
  }
  kit::SendCase<std::string> send(hcSyncCh, std::move(*name));
  kit::RecvCase<bool> abort(abortCh);
  return kit::Select(send, abort) == 0 && send.ok;
}

kit::Error smapRebuildObj::spawnHCSyncWorker(uint32_t count) {
  logger->Info({"message", "Spawning hcache sync workers", "Count", static_cast<uint64_t>(count)});
  for (uint32_t i = 0; i < count; ++i) {
    auto t = kit::Thread::Start(
        [this] { ostrand::panichandler::PanicHandler(logger.get(), [&] { hcSyncWorker(); }); },
        kit::ThreadOptions::Named("hc-sync"));
    if (!t.ok()) return t.error();
    hcSyncWorkers.push_back(std::move(*t));
  }
  return nullptr;
}

void smapRebuildObj::hcSyncWorker() {
  for (;;) {
    std::optional<std::string> name = hcSyncCh.Recv();
    if (!name) return;
    std::string local = (std::filesystem::path(hcacheConfigDir) / *name).string();
    if (kit::Error e = hcSyncer->Sync(local, *name, true)) {
      logger->Error({"message", "Failed to sync hcache file", "FilePath", local, "Error", e.Text()});
      setError(errors::New(e, true));
    }
    std::error_code ec;
    std::filesystem::remove(local, ec);
    if (ec) logger->Error({"message", "Failed to remove hcache file", "FilePath", local, "Error", ec.message()});
  }
}

void smapRebuildObj::stopHCSyncWorkers() {
  if (hcSyncWorkers.empty()) return;
  hcSyncCh.Close();
  for (auto& t : hcSyncWorkers) t.Join();
  hcSyncWorkers.clear();
}

void smapRebuildObj::writerPostProcess(entries& batch, screener::spec::SMAPCrud& smap, const std::string& destPath,
                                       uint64_t cumulative) {
  auto t0 = std::chrono::steady_clock::now();
  bool failed = false;
  auto record = [&](const char* msg, const kit::Error& e) {
    logger->Error({"message", msg, "DestPath", destPath, "Error", e.Text()});
    setError(errors::New(e, true));
    failed = true;
  };
  if (!batch.smapEntries.empty()) {
    if (auto e = smap.Insert(batch.smapEntries)) record("Failed to insert into smap", e);
  }
  if (!batch.failedEntries.empty()) {
    if (auto e = smap.Fail(batch.failedEntries)) record("Failed to insert failed entry into tlog", e);
  }
  if (!batch.inflightEntries.empty()) {
    if (auto e = smap.AddInFlight(batch.inflightEntries)) record("Failed to insert inflight entry into tlog", e);
  }
  int64_t ms = msSince(t0);
  {
    std::unique_lock g(b->statsMtx);
    spec::SmapRebuildStats& s = b->smapRebuildStats[destPath];
    ++s.SmapRebuildBatchCount;
    s.SmapRebuildEntryCount += batch.qnObjItems.size();
    s.SmapRebuildDiskWriteElapsed += ms;
  }
  for (auto& o : batch.qnObjItems) o->Done(failed);
  logger->Debug({"message", "Smap rebuild done for entries", "CumulativeCount", cumulative, "DestPath", destPath,
                 "elapsed", ms, "batchSize", static_cast<uint64_t>(batch.qnObjItems.size())});
  batch = entries{};
}

void smapRebuildObj::dumpStats(const std::string& destPath) {
  std::shared_lock g(b->statsMtx);
  const spec::SmapRebuildStats& s = b->smapRebuildStats[destPath];
  logger->Info({"message", "Smap rebuild stats", "DestPath", destPath, "Stats",
                "{SmapRebuildEntryCount:" + std::to_string(s.SmapRebuildEntryCount) +
                    " SmapRebuildBatchCount:" + std::to_string(s.SmapRebuildBatchCount) +
                    " SmapRebuildDiskWriteElapsed:" + std::to_string(s.SmapRebuildDiskWriteElapsed) +
                    " SmapRebuildFetchIDCount:" + std::to_string(s.SmapRebuildFetchIDCount) +
                    " SmapRebuildFetchIDElapsed:" + std::to_string(s.SmapRebuildFetchIDElapsed) +
                    " SmapRebuildOrphanEntryCount:" + std::to_string(s.SmapRebuildOrphanEntryCount) + "}"});
}

void smapRebuildObj::writer(const std::string& destPath, const spec::FsetHelper& h,
                            kit::Chan<std::shared_ptr<lumarc::MapQnObjOp>> ch) {
  {
    std::unique_lock g(b->statsMtx);
    b->smapRebuildStats[destPath] = spec::SmapRebuildStats{};
  }
  entries batch;
  uint64_t written = 0;
  auto lastDump = std::chrono::steady_clock::now();
  bool seen = false;
  auto flush = [&] {
    if (batch.qnObjItems.empty()) return;
    written += batch.qnObjItems.size();
    writerPostProcess(batch, *h.SmapHandle, destPath, written);
  };
  for (;;) {
    if (seen && std::chrono::steady_clock::now() - lastDump >= kStatsDumpEvery) {
      dumpStats(destPath);
      lastDump = std::chrono::steady_clock::now();
    }
    std::shared_ptr<lumarc::MapQnObjOp> obj;
    bool open = false;
    // The idle timer is only armed when nothing is waiting: one timer per object would cost
    // more than the object itself while the listing streams.
    if (!ch.TryRecv(obj, open)) {
      kit::RecvCase<std::shared_ptr<lumarc::MapQnObjOp>> next(ch);
      kit::RecvCase<kit::Time> idle(kit::After(kIdleFlush));
      if (kit::Select(next, idle) == 1) {
        b->pauser->Enforce("smapWriter in time clause of destPath " + destPath + ": " + std::to_string(written));
        flush();
        continue;
      }
      obj = std::move(next.value);
      open = next.ok;
    }
    if (!open) {
      dumpStats(destPath);
      break;
    }
    seen = true;
    b->pauser->Enforce("smapWriter of destPath " + destPath + ": " + std::to_string(written));
    if (error()) {
      obj->Done(true);
      continue;
    }
    auto m = processQnObj(*obj, destPath, h);
    if (!m.ok()) {
      logger->Error({"message", "Error during processing of qn obj", "DestPath", destPath, "Error",
                     m.error().Text()});
      setError(errors::New(m.error(), true));
      obj->Done(true);
      continue;
    }
    if (m->smapEntry) batch.smapEntries.push_back(std::move(*m->smapEntry));
    if (m->failedEntry) batch.failedEntries.push_back(std::move(*m->failedEntry));
    if (m->inflightEntry) batch.inflightEntries.push_back(std::move(*m->inflightEntry));
    batch.qnObjItems.push_back(std::move(obj));
    if (batch.qnObjItems.size() >= bulkInsertSize) flush();
  }
  flush();
}

// ---------------------------------------------------------------------------

kit::Error backupJob::rebuild(std::map<std::string, spec::FsetHelper>& helpers) {
  smapRebuildObj r;
  r.b = this;
  r.logger = logger;
  r.abortCh = abortCh;
  r.bulkInsertSize = params->SmapBulkInsertSize > 0 ? static_cast<size_t>(params->SmapBulkInsertSize) : 1000;
  bool force = params->LocalStateParams.TriggerMapRebuild;
  for (auto& [_, h] : helpers) force = force || h.ForceSmapDownload;
  const LocalStateParams& ls = params->LocalStateParams;
  r.cloudHC = ls.HCacheType == spec::CloudSQLiteHC;
  r.hcacheConfigDir = ls.HCacheConfigDir;
  r.hcSyncer = hcSyncer;
  uint32_t workers = ls.RebuildHCacheWorkers ? ls.RebuildHCacheWorkers : 10;
  r.hcSyncCh = kit::Chan<std::string>(2 * static_cast<size_t>(workers));
  // Every early return below still ends the sync workers.
  struct WorkersStop {
    smapRebuildObj& r;
    ~WorkersStop() { r.stopHCSyncWorkers(); }
  } workersStop{r};
  if (r.cloudHC) {
    if (!hcSyncer) return kit::New("hcache syncer can't be nil in cloud hcache mode");
    if (kit::Error e = hcSyncer->Get(kPropDB, kPropDB, ls.HCacheConfigDir)) {
      return kit::Wrap(e, std::string("failed to get ") + kPropDB + " file from cloud");
    }
    if (kit::Error e = r.spawnHCSyncWorker(workers)) return e;
  }

  lumarc::HCache hc{r.cloudHC ? lumarc::HCacheType::CloudSQLiteHC : lumarc::HCacheType::SQLITEHCACHE,
                    ls.HCacheConfigDir};
  auto init = lu->InitMap(hc, params->SmapRebuildAttrs, force);
  if (!init.ok()) {
    logger->Error({"message", "InitMap failed", "Error", init.error().Text()});
    return errors::TranslateLuErr(init.error());
  }
  if (init->DropMap) {
    logger->Info({"message", "Got drop map from data pipeline, dropping all statemaps"});
    for (auto& [dest, h] : helpers) {
      if (auto e = h.SmapHandle->ReInit()) return kit::Wrap(e, "failed to reinit smap handle");
    }
    if (r.cloudHC) {
      logger->Info({"message", "Dropping HCache from storage"});
      if (kit::Error e = hcSyncer->Drop()) return kit::Wrap(e, "failed to drop HCache from storage");
    }
  }

  uint32_t cap = params->SmapWriterChSize ? params->SmapWriterChSize : 10;
  for (auto& [dest, _] : helpers) r.smapWriterChan.emplace(dest, kit::Chan<std::shared_ptr<lumarc::MapQnObjOp>>(cap));
  std::vector<kit::Thread> writers;
  kit::Error startErr;
  for (auto& [dest, h] : helpers) {
    auto ch = r.smapWriterChan.at(dest);
    auto t = kit::Thread::Start(
        [&r, dest = dest, &h = h, ch] {
          ostrand::panichandler::PanicHandler(r.logger.get(), [&] { r.writer(dest, h, ch); });
        },
        kit::ThreadOptions::Named("smap-writer"));
    if (!t.ok()) {
      startErr = t.error();
      break;
    }
    writers.push_back(std::move(*t));
  }
  if (startErr) {
    r.setError(startErr);
    r.drainObjChan(*init->Receiver, startErr);
  } else {
    r.reader(*init->Receiver);
  }
  for (auto& [dest, ch] : r.smapWriterChan) {
    logger->Info({"message", "Closing smap writer channel", "DestPath", dest});
    ch.Close();
  }
  for (auto& t : writers) t.Join();
  r.stopHCSyncWorkers();  // no writer sends a name any more
  if (kit::Error e = r.error()) return e;

  for (auto& [dest, h] : helpers) {
    std::optional<fset::spec::Entry> root;
    if (auto e = h.SmapHandle->GetObjectByPath(std::string(types::BaseFsetDirectoryPath), &root)) {
      return kit::Wrap(e, "failed to get fset entry");
    }
    std::shared_ptr<fsetBackup> run;
    {
      std::lock_guard g(fsetsMu);
      auto it = fsetsObjMap.find(dest);
      if (it != fsetsObjMap.end()) run = it->second;
    }
    if (!run) return kit::New("failed to find fset object for '" + dest + "' post rebuild");
    if (root) run->prevMtime = root->MTime;
    if (kit::Error e = upgradeState(*run, h.SmapHandle, dest, run->prevMtime)) {
      return kit::Wrap(e, "failed to upgradeState of fset " + run->info.Name);
    }
  }
  if (smapRebuildInProgress.load()) {
    if (progressLogger) progressLogger->Log("Folder listing download completed");
    logger->Info({"message", "SMAP rebuild completed"});
    std::error_code ec;
    std::filesystem::remove(utils::GetCheckpointPath(params->ConfigDirPath, params->JobID), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return kit::Wrap(kit::New(ec.message()), "failed to delete older checkpoint db");
    }
    smapRebuildInProgress.store(false);
  }
  if (r.cloudHC) {
    std::string local = (std::filesystem::path(ls.HCacheConfigDir) / kPropDB).string();
    if (kit::Error e = hcSyncer->Sync(local, kPropDB, init->DropMap)) {
      return kit::Wrap(e, std::string("failed to sync ") + kPropDB + " file to cloud");
    }
    std::error_code ec;
    std::filesystem::remove(local, ec);
    if (ec) logger->Error({"message", "Failed to remove prop.db file from local machine", "Error", ec.message()});
  }
  return nullptr;
}

kit::Error backupJob::upgradeState(fsetBackup& run, const std::shared_ptr<screener::spec::SMAPCrud>& smap,
                                   const std::string& destPath, int64_t prevMtime) {
  if (run.smapCookie.str() != "DummySmapAttrValue") return nullptr;
  const std::string& name = run.info.Name;
  if (run.fset->IsDeleted()) {
    logger->Info({"message", "Fset is deleted, skipping upgrade", "FsetName", name});
    return nullptr;
  }
  logger->Info({"message", "First backup after migration", "FsetName", name});
  migrationutils::spec::MigrationParams mp;
  mp.Logger = logger;
  mp.OlderSmapFilePathDir = params->ConfigDirPath;
  mp.NewSmapHandle = smap;
  mp.FsetName = name;
  mp.NConn = 4;
  mp.Metaio = run.metaHandler;
  mp.WorkloadType = params->WorkloadType;
  kit::Error e = migrationutils::DoUpgrade(mp);
  if (!e) return nullptr;
  std::string text = "Failed to upgrade older TLog to newer, doing full scan, Fset: " + name;
  if (progressLogger) progressLogger->Log(text + ", err = " + e.Text());
  logger->Error({"message", text, "Error", e.Text()});
  run.fset->SetFullScan();
  if (kit::Error pe = setPendingFullScan(destPath, prevMtime, run.info)) {
    return kit::Wrap(pe, "failed to set pending full scan for fset " + name);
  }
  return nullptr;
}

kit::Error backupJob::setPendingFullScan(const std::string& destPath, int64_t prevMtime, const types::Fset& info) {
  auto bytes = msgpack::Marshal(fsetlist::spec::ContentRule{info.SourcePath, info.BackupContents, true});
  if (!bytes.ok()) return kit::Wrap(bytes.error(), "failed to marshal content rule attr");
  lumarc::AttrMap attrs;
  lumarc::AttrValue rule, ver;
  rule.AttrBuf = kit::Bytes(std::string(*bytes));
  ver.AttrBuf = kit::Bytes(std::string(1, static_cast<char>(fsetlist::spec::kContentRuleVersion)));
  attrs[fsetlist::spec::kRuleAttr] = rule;
  attrs[fsetlist::spec::kRuleVersionAttr] = ver;
  lumarc::FileStat fs;
  fs.Mtime = prevMtime;
  fs.PrevMtime = prevMtime;
  if (kit::Error e = lu->CreateFolderV2(destPath, fs, attrs, true)) {
    logger->Error({"message", "Failed to set attr on fset dir on storage", "Fset", info.Name, "Error", e.Text()});
    return errors::TranslateLuErr(e);
  }
  fsetlist::spec::FsetAttr rec;
  rec.Name = info.Name;  // unchanged
  rec.DestPath = destPath;
  rec.BkpContentVer = fsetlist::spec::kContentRuleVersion;
  rec.BkpContent = kit::Bytes(std::string(*bytes));
  if (kit::Error e = fsetList->UpdateOrInsert(rec)) {
    return kit::Wrap(e, "failed to update entry in fset list db for fset " + destPath);
  }
  return nullptr;
}

}  // namespace backup
