#include "lumarc/backup.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "lumarc-sys/records.h"
#include "lumarc/listing.h"

namespace lumarc {

namespace {

kit::Error clientError(std::string text) { return NewLumarcError(kit::New(std::move(text)), ErrLumarcClient, true); }

// A numbered request of this session's family.
class numbered : public LumarcRequest, public reqId {
 public:
  explicit numbered(std::shared_ptr<backupCore> core) : core(std::move(core)) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }

 protected:
  const lumarc_sys::Dispatcher& d() const { return core->disp->Sys(); }
  std::shared_ptr<backupCore> core;
};

lumarc_sys::FileStat sysStat(const FileStat& s) {
  return {s.DuSize, s.Mtime, s.Size, s.PrevDusize, s.PrevMtime, s.PrevSize, s.StatAttr.str()};
}

lumarc_sys::AttrMap sysAttrs(const AttrMap& attrs) {
  lumarc_sys::AttrMap out;
  for (const auto& [k, v] : attrs) out[k] = {v.AttrBuf.str(), v.Encrypt};
  return out;
}

// A buffer handed to a request: given to the engine by Submit, or back to
// the session by whichever side sees it never went (the caller after a
// failed send, the drain at close). Exactly one of them claims it.
struct handedBuffer {
  lumarc_sys::CBuffer raw{};
  std::atomic<bool> claimed{false};
  bool claim() { return !claimed.exchange(true); }
};

class startSnapReq : public numbered {
 public:
  using numbered::numbered;
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) { b.Start(reqid, d()); });
  }
};

class commitSnapV3Req : public numbered {
 public:
  commitSnapV3Req(std::shared_ptr<backupCore> c, int64_t ts, int64_t off, std::vector<std::string> tags,
                  std::map<std::string, std::string> ev)
      : numbered(std::move(c)), ts_(ts), off_(off), tags_(std::move(tags)), ev_(std::move(ev)) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) { return b.CommitV3(ts_, off_, tags_, ev_, reqid, d()); });
  }

 private:
  int64_t ts_, off_;
  std::vector<std::string> tags_;
  std::map<std::string, std::string> ev_;
};

class endSessionReq : public numbered {
 public:
  endSessionReq(std::shared_ptr<backupCore> c, int8_t state) : numbered(std::move(c)), state_(state) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) { b.End(reqid, d(), state_); });
  }

 private:
  int8_t state_;
};

class abortBackupReq : public numbered {
 public:
  using numbered::numbered;
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) { b.AbortBackup(reqid, d()); });
  }
};

class allocMemReq : public numbered {
 public:
  allocMemReq(std::shared_ptr<backupCore> c, uint32_t size) : numbered(std::move(c)), size_(size) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) { b.AllocMem(reqid, d(), size_); });
  }
  // An engine buffer nobody took goes back to the session's allocator.
  void Discard(const lumarc_sys::Value& v) override {
    lumarc_sys::CValue rest = v.Raw();
    if (rest.buf.ptr != nullptr || rest.buf.cap != 0) core->freeMem(rest.buf);
    rest.buf = lumarc_sys::CBuffer{nullptr, 0, 0, 1};
    lumarc_sys::ReleaseValue(rest);
  }

 private:
  uint32_t size_;
};

class backupBlobReq : public numbered {
 public:
  backupBlobReq(std::shared_ptr<backupCore> c, std::string path, lumarc_sys::FileStat st, lumarc_sys::AttrMap attrs,
                lumarc_sys::BytesMap cks, lumarc_sys::CBuffer buf)
      : numbered(std::move(c)), path_(std::move(path)), st_(std::move(st)), attrs_(std::move(attrs)),
        cks_(std::move(cks)) {
    buf_.raw = buf;
  }
  kit::Error Submit() override {
    if (!buf_.claim()) return clientError("buffer already given back");
    kit::Error err = core->engine([&](const lumarc_sys::Backup& b) {
      return b.BackupBlobBuffer(reqid, d(), path_, st_, buf_.raw, attrs_, cks_);
    });
    // A refused call took nothing: the buffer goes back.
    if (err) core->freeMem(buf_.raw);
    return err;
  }
  // After a failed call: the buffer goes back unless Submit handed it over.
  void GiveBackIfUnsent() {
    if (buf_.claim()) core->freeMem(buf_.raw);
  }

 private:
  std::string path_;
  lumarc_sys::FileStat st_;
  lumarc_sys::AttrMap attrs_;
  lumarc_sys::BytesMap cks_;
  handedBuffer buf_;
};

class createFolderRequest : public numbered {
 public:
  createFolderRequest(std::shared_ptr<backupCore> c, std::string path, lumarc_sys::FileStat st,
                      lumarc_sys::AttrMap attrs, bool skip)
      : numbered(std::move(c)), path_(std::move(path)), st_(std::move(st)), attrs_(std::move(attrs)), skip_(skip) {}
  kit::Error Submit() override {
    return core->engine(
        [&](const lumarc_sys::Backup& b) { return b.CreateFolder(reqid, d(), path_, st_, attrs_, skip_); });
  }

 private:
  std::string path_;
  lumarc_sys::FileStat st_;
  lumarc_sys::AttrMap attrs_;
  bool skip_;
};

class deleteFileReq : public numbered {
 public:
  deleteFileReq(std::shared_ptr<backupCore> c, std::string path, uint64_t size, uint64_t du, int64_t mtime,
                std::string sm, lumarc_sys::AttrMap attrs, bool folder)
      : numbered(std::move(c)), path_(std::move(path)), size_(size), du_(du), mtime_(mtime), sm_(std::move(sm)),
        attrs_(std::move(attrs)), folder_(folder) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) {
      if (folder_) return b.DeleteFolder(reqid, d(), path_, size_, du_, mtime_, attrs_);
      return b.Delete(reqid, d(), path_, size_, du_, mtime_, sm_, attrs_);
    });
  }

 private:
  std::string path_;
  uint64_t size_, du_;
  int64_t mtime_;
  std::string sm_;
  lumarc_sys::AttrMap attrs_;
  bool folder_;  // deleteFolderRequest
};

class startFileReq : public numbered {
 public:
  startFileReq(std::shared_ptr<backupCore> c, std::string path, lumarc_sys::FileStat st, std::string sm)
      : numbered(std::move(c)), path_(std::move(path)), st_(std::move(st)), sm_(std::move(sm)) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) { return b.StartFile(reqid, d(), path_, st_, sm_); });
  }
  // A file handle nobody took is closed with a call nobody waits for.
  void Discard(const lumarc_sys::Value& v) override {
    if (::BackupFile* f = v.BackupFile()) {
      const lumarc_sys::Dispatcher& disp = d();
      core->disp->SendDetached([&](uint64_t id) {
        lumarc_sys::BackupFile h(f);
        h.Close(id, disp);
      });
    }
    lumarc_sys::ReleaseValue(v.Raw());
  }

 private:
  std::string path_;
  lumarc_sys::FileStat st_;
  std::string sm_;
};

class getCSetAttrReq : public numbered {
 public:
  getCSetAttrReq(std::shared_ptr<backupCore> c, std::vector<std::string> names, std::string token)
      : numbered(std::move(c)), names_(std::move(names)), token_(std::move(token)) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) { return b.GetCSetAttr(reqid, d(), names_, token_); });
  }

 private:
  std::vector<std::string> names_;
  std::string token_;
};

// setCSetAttrReq and setSnapshotAttrsReq.
class setAttrsReq : public numbered {
 public:
  setAttrsReq(std::shared_ptr<backupCore> c, std::map<std::string, std::string> m, bool snapshot)
      : numbered(std::move(c)), m_(std::move(m)), snapshot_(snapshot) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) {
      return snapshot_ ? b.SetSnapshotAttr(reqid, d(), m_) : b.SetCSetAttr(reqid, d(), m_);
    });
  }

 private:
  std::map<std::string, std::string> m_;
  bool snapshot_;
};

// setMetaRetryDurationReq and setDataRetryDurationReq.
class setRetryDurationReq : public numbered {
 public:
  setRetryDurationReq(std::shared_ptr<backupCore> c, uint32_t ms, bool data)
      : numbered(std::move(c)), ms_(ms), data_(data) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) {
      if (data_) b.SetDataRetryDuration(reqid, d(), ms_);
      else b.SetMetaRetryDuration(reqid, d(), ms_);
    });
  }

 private:
  uint32_t ms_;
  bool data_;
};

class initMapRequest : public numbered {
 public:
  initMapRequest(std::shared_ptr<backupCore> c, HCache hc, std::vector<std::string> attrs, bool force)
      : numbered(std::move(c)), hc_(std::move(hc)), attrs_(std::move(attrs)), force_(force) {}
  kit::Error Submit() override {
    // The kind object has no release call: the names are checked first.
    for (const auto& a : attrs_)
      if (auto err = lumarc_sys::TextsOK({a}, "attribute id", false); err) return err;
    return core->engine([&](const lumarc_sys::Backup& b) -> kit::Error {
      auto kind = getHCache(hc_);
      if (!kind.ok()) return kind.error();
      return b.InitMap(reqid, d(), *kind, attrs_, force_);
    });
  }
  void Discard(const lumarc_sys::Value& v) override {
    lumarc_sys::QnObjReceiver r(v.QnObjReceiver());
    r.Close();
    lumarc_sys::ReleaseValue(v.Raw());
  }

 private:
  HCache hc_;
  std::vector<std::string> attrs_;
  bool force_;
};

// getHCFileNameReq and rebuildFileHCReq.
class hcPathReq : public numbered {
 public:
  hcPathReq(std::shared_ptr<backupCore> c, std::string path, bool rebuild)
      : numbered(std::move(c)), path_(std::move(path)), rebuild_(rebuild) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup& b) {
      return rebuild_ ? b.RebuildFileHC(reqid, d(), path_) : b.GetHCFileName(reqid, d(), path_);
    });
  }

 private:
  std::string path_;
  bool rebuild_;
};

class fileCommitReq : public numbered {
 public:
  fileCommitReq(std::shared_ptr<BackupFile::State> f, lumarc_sys::FileStat st)
      : numbered(f->core), f_(std::move(f)), st_(std::move(st)) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup&) { return f_->sys.Commit(reqid, d(), st_); });
  }

 private:
  std::shared_ptr<BackupFile::State> f_;
  lumarc_sys::FileStat st_;
};

class fileCloseReq : public numbered {
 public:
  explicit fileCloseReq(std::shared_ptr<BackupFile::State> f) : numbered(f->core), f_(std::move(f)) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup&) { f_->sys.Close(reqid, d()); });
  }

 private:
  std::shared_ptr<BackupFile::State> f_;
};

// fileWriteReq: unnumbered; the engine call runs on the request worker.
class fileWriteReq : public LumarcRequest {
 public:
  fileWriteReq(std::shared_ptr<BackupFile::State> f, uint64_t off, lumarc_sys::CBuffer buf)
      : f_(std::move(f)), off_(off) {
    buf_.raw = buf;
  }
  uint64_t ReqID() const override { return 0; }
  void SetReqID(uint64_t) override {}
  kit::Error Submit() override {
    kit::Error err;
    if (!buf_.claim()) {
      err = clientError("buffer already given back");
    } else {
      const auto& d = f_->core->disp->Sys();
      // The engine takes the buffer whatever file_write answers.
      err = f_->core->engine([&](const lumarc_sys::Backup&) { return f_->sys.Write(d, off_, buf_.raw, false); });
    }
    reply.TrySend(err);
    return err;
  }
  void Abandon(const kit::Error& err) override {
    GiveBackIfUnsent();
    reply.TrySend(err);
  }
  void GiveBackIfUnsent() {
    if (buf_.claim()) f_->core->freeMem(buf_.raw);
  }
  kit::Chan<kit::Error> reply{1};

 private:
  std::shared_ptr<BackupFile::State> f_;
  uint64_t off_;
  handedBuffer buf_;
};

class fileWriteAttrsReq : public LumarcRequest {
 public:
  fileWriteAttrsReq(std::shared_ptr<BackupFile::State> f, lumarc_sys::AttrMap attrs)
      : f_(std::move(f)), attrs_(std::move(attrs)) {}
  uint64_t ReqID() const override { return 0; }
  void SetReqID(uint64_t) override {}
  kit::Error Submit() override {
    const auto& d = f_->core->disp->Sys();
    kit::Error err = f_->core->engine([&](const lumarc_sys::Backup&) { return f_->sys.WriteAttributes(d, attrs_); });
    reply.TrySend(err);
    return err;
  }
  void Abandon(const kit::Error& err) override { reply.TrySend(err); }
  kit::Chan<kit::Error> reply{1};

 private:
  std::shared_ptr<BackupFile::State> f_;
  lumarc_sys::AttrMap attrs_;
};

class updateChecksumBufferReq : public numbered {
 public:
  updateChecksumBufferReq(std::shared_ptr<backupCore> c, const lumarc_sys::ChecksumObjSys& obj,
                          std::span<const uint8_t> bytes)
      : numbered(std::move(c)), obj_(obj), bytes_(bytes) {}
  kit::Error Submit() override {
    return core->engine(
        [&](const lumarc_sys::Backup& b) { return obj_.UpdateChecksumBufferSys(reqid, d(), b.get(), bytes_); });
  }
  // The engine reads the caller's bytes until it answers.
  bool AwaitsOwnAnswer() const override { return true; }

 private:
  const lumarc_sys::ChecksumObjSys& obj_;
  std::span<const uint8_t> bytes_;
};

class finishChecksumBufferReq : public numbered {
 public:
  finishChecksumBufferReq(std::shared_ptr<backupCore> c, lumarc_sys::ChecksumObjSys obj)
      : numbered(std::move(c)), obj_(std::move(obj)) {}
  kit::Error Submit() override {
    return core->engine([&](const lumarc_sys::Backup&) { obj_.FinishCheckSumSys(reqid, d()); });
  }

 private:
  lumarc_sys::ChecksumObjSys obj_;
};

class cachedReadCloseReq : public LumarcRequest, public reqId {
 public:
  cachedReadCloseReq(Dispatcher& d, lumarc_sys::CachedRead h) : d_(d), h_(std::move(h)) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }
  kit::Error Submit() override {
    h_.Close(reqid, d_.Sys());
    return nullptr;
  }

 private:
  Dispatcher& d_;
  lumarc_sys::CachedRead h_;
};

// The session's maps of name to bytes, with checksum maps named by algorithm.
lumarc_sys::BytesMap checksumMap(const std::map<HashAlgo, std::string>* cksums) {
  lumarc_sys::BytesMap out;
  if (cksums == nullptr) return out;
  for (const auto& [algo, bytes] : *cksums) out[String(algo)] = bytes;
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The package tables of resync texts.
const std::map<std::string, ResyncMode>& resyncModes() {
  static const std::map<std::string, ResyncMode> t = {
      {"off", ResyncMode::ResyncModeOff}, {"full", ResyncMode::ResyncModeFull}, {"part", ResyncMode::ResyncModePart}};
  return t;
}

const std::map<std::string, ResyncStage>& resyncStages() {
  static const std::map<std::string, ResyncStage> t = {{"mapresync", ResyncStage::MapResyncStage},
                                                        {"fullscan", ResyncStage::FullscanStage},
                                                        {"done", ResyncStage::DoneStage},
                                                        {"", ResyncStage::EmptyStage}};
  return t;
}

kit::Result<ResyncMode> parseResyncMode(const std::string& text) {
  auto it = resyncModes().find(lower(text));
  if (it == resyncModes().end()) return clientError("invalid resync mode received from quennar");
  return it->second;
}

kit::Result<ResyncStage> parseResyncStage(const std::string& text) {
  auto it = resyncStages().find(lower(text));
  if (it == resyncStages().end()) return clientError("invalid resync stage received from quennar");
  return it->second;
}

kit::Error missingMember(const char* member) {
  return clientError(std::string("engine answered without ") + member);
}

// The session's own buffer, or none (then the caller's buffer is refused).
Buffer* ownBuffer(BufferOp* b, const backupCore* core) {
  auto* lb = dynamic_cast<Buffer*>(b);
  if (lb == nullptr || lb->Owner() != core) return nullptr;
  return lb;
}

NetworkAdapterInfo adapterInfo(const lumarc_sys::NWInterface& i) {
  return {i.Name, i.IP, i.IsIPv6, i.FriendlyName, i.Description, i.IsWireless, i.ConnectedWifiSSID};
}

// One listing page with attributes of the backup session.
class getFetchQnWithAttrReq : public numbered {
 public:
  getFetchQnWithAttrReq(std::shared_ptr<backupCore> c, std::string path, std::vector<std::string> attrs)
      : numbered(std::move(c)), path_(std::move(path)), attrs_(std::move(attrs)) {}
  kit::Error Submit() override {
    // No snapshot id (the session's snapshot), no cookie (the first page),
    // limit 0, no recursion; map rebuild and uncommitted objects on.
    return core->engine([&](const lumarc_sys::Backup& b) {
      return b.ListObjectsWithAttr(reqid, d(), "", path_, "", true, 0, attrs_, false, true);
    });
  }

 private:
  std::string path_;
  std::vector<std::string> attrs_;
};

class listObjects : public ListObjectsOp {
 public:
  explicit listObjects(std::shared_ptr<backupCore> core) : core_(std::move(core)) {}
  // The snapshot's root with every attribute, one page; the root comes first.
  kit::Result<std::unique_ptr<QnObjVecOp>> ListRootDir() override {
    auto [rsp, err] = core_->disp->GetResponse(
        std::make_shared<getFetchQnWithAttrReq>(core_, "/", std::vector<std::string>{"*"}));
    if (err) return err;
    return std::unique_ptr<QnObjVecOp>(std::make_unique<QnObjVec>(rsp.value.QnObjVec()));
  }

 private:
  std::shared_ptr<backupCore> core_;
};

}  // namespace

// ---------------------------------------------------------------------------
// backupCore and Buffer

kit::Error backupCore::sessionClosed() { return clientError("backup session already closed"); }

void backupCore::freeMem(const lumarc_sys::CBuffer& b) {
  std::shared_lock l(mu_);
  if (!sys_) return;  // close_backup gave the session's memory back
  lumarc_sys::CountEngineCall();
  sys_.FreeMem(b);
}

void backupCore::closeHandle() {
  std::unique_lock l(mu_);
  if (sys_) lumarc_sys::CountEngineCall();
  sys_.Close();
}

Buffer::~Buffer() {
  if (owned_) core_->freeMem(buf_.Raw());
}

kit::Error Buffer::SetLen(uint64_t n) { return FromLumarcSysErr(buf_.SetLen(n)); }

std::span<uint8_t> Buffer::Capacity() {
  const auto& r = buf_.Raw();
  if (r.ptr == nullptr || r.cap == 0) return {};
  return {r.ptr, static_cast<size_t>(std::min(r.cap, lumarc_sys::kMaxView))};
}

lumarc_sys::CBuffer Buffer::Take() {
  owned_ = false;
  return buf_.Raw();
}

uint32_t retryDurationMS(uint32_t seconds) {
  uint64_t ms = uint64_t{seconds} * 1000;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

// ---------------------------------------------------------------------------
// Opening and closing

kit::Result<std::shared_ptr<Backup>> NewBackup(const BackupParams& p) {
  if (auto err = initEngineLog(p.Logger, p.LogOptions); err) return err;
  auto d = NewDispatcher(p.IOThreads, p.BlockingThreads, p.IPCChannelCap, p.JobID, "backup", p.ServiceLogger);
  if (!d.ok()) return d.error();
  std::unique_ptr<Dispatcher> disp = std::move(*d);

  // newBackupReq: the parameter object is built on the request worker and
  // goes back as soon as new_backup copied it, on every path.
  class newBackupReq : public LumarcRequest, public reqId {
   public:
    // The parameters are copied: a request still queued after its caller
    // was answered (a failed response queue) must not read them.
    newBackupReq(Dispatcher& d, const BackupParams& p) : d_(d), p_(p) {}
    uint64_t ReqID() const override { return reqid; }
    void SetReqID(uint64_t id) override { reqid = id; }
    kit::Error Submit() override {
      auto filled = fillBackupParams(p_);
      if (!filled.ok()) return filled.error();
      token = std::move(filled->Token);
      return lumarc_sys::NewBackup(reqid, d_.Sys(), filled->Params);
    }
    lumarc_sys::ProxyAuthHandler token;

   private:
    Dispatcher& d_;
    BackupParams p_;
  };
  auto req = std::make_shared<newBackupReq>(*disp, p);
  auto [rsp, err] = disp->GetResponse(req);
  if (!err && rsp.value.Backup() == nullptr) err = missingMember("a backup session");
  if (err) {
    disp->Close();
    return err;
  }
  auto core = std::make_shared<backupCore>(std::move(disp), lumarc_sys::Backup(rsp.value.Backup()));
  std::shared_ptr<Backup> b(new Backup(std::move(core), p.FailedOpLimit, p.ServiceLogger));
  b->initAndStartStatsCollector();
  b->proxyLoop_ = proxyLoopTask::Start(p.Proxy, *b->core_->disp, std::move(req->token), p.ServiceLogger);
  return b;
}

void Backup::Close() {
  closeOnce_.Do([&] {
    if (statsCollector_) statsCollector_->stop();
    core_->closeHandle();
    core_->disp->Close();
    // The dispatcher answers no more: the loop has ended or ends now.
    if (proxyLoop_) proxyLoop_->Join();
  });
}

// ---------------------------------------------------------------------------
// Snapshot

kit::Result<StartSnapInfo> Backup::Start() {
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<startSnapReq>(core_));
  if (err) return err;
  ::StartSnapInfo* raw = rsp.value.StartSnapInfo();
  if (raw == nullptr) return missingMember("a start-snapshot record");
  lumarc_sys::StartSnapInfo rec(raw);
  StartSnapInfo info;
  kit::Error failed;
  auto mode = parseResyncMode(rec.Mode());
  auto stage = mode.ok() ? parseResyncStage(rec.Stage()) : kit::Result<ResyncStage>(ResyncStage::EmptyStage);
  if (!mode.ok()) failed = mode.error();
  else if (!stage.ok()) failed = stage.error();
  else {
    info.SnapId = rec.SnapId();
    info.ChecksumAlgo = rec.ChecksumAlgo();
    info.ResyncInfo.Mode = *mode;
    info.ResyncInfo.Stage = *stage;
    info.ResyncInfo.CacheResync = rec.CacheResync();
  }
  core_->engine([&](const lumarc_sys::Backup& b) { b.FreeStartSnapShotInfo(raw); });
  if (failed) return failed;
  core_->started = true;
  return info;
}

kit::Result<CommitSnapInfo> Backup::CommitV3(int64_t customTimeStamp, int64_t utcOffset,
                                             const std::vector<std::string>& tags,
                                             const std::map<std::string, std::string>& eventAttrs) {
  auto [rsp, err] =
      core_->disp->GetResponse(std::make_shared<commitSnapV3Req>(core_, customTimeStamp, utcOffset, tags, eventAttrs));
  if (err) return err;
  ::CommitSnapInfo* raw = rsp.value.CommitSnapInfo();
  if (raw == nullptr) return missingMember("a commit-snapshot record");
  lumarc_sys::CommitSnapInfo rec(raw);
  CommitSnapInfo info{rec.SnapId(), rec.Name()};
  core_->engine([&](const lumarc_sys::Backup& b) { b.FreeCommitSnapShotInfo(raw); });
  return info;
}

kit::Error Backup::endWith(const std::shared_ptr<LumarcRequest>& req, const char* op) {
  auto [rsp, err] = core_->disp->GetResponse(req);
  (void)rsp;
  if (statsCollector_) statsCollector_->logStats(op);
  shutdownConflictChecker();
  return err;
}

kit::Error Backup::End(int8_t state) { return endWith(std::make_shared<endSessionReq>(core_, state), "End"); }

kit::Error Backup::Abort() { return endWith(std::make_shared<abortBackupReq>(core_), "Abort"); }

// ---------------------------------------------------------------------------
// Buffers, blobs, folders, deletions and files

kit::Result<BufferPtr> Backup::AllocMem(uint32_t size) {
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<allocMemReq>(core_, size));
  if (err) return err;
  const auto& b = rsp.value.Raw().buf;
  // A zero-size request (an empty or special file) is answered with the empty buffer.
  if (size != 0 && (b.ptr == nullptr || b.cap == 0)) return missingMember("a buffer");
  return BufferPtr(std::make_unique<Buffer>(core_, b));
}

void Backup::FreeMem(BufferPtr buf) {
  if (Buffer* own = ownBuffer(buf.get(), core_.get())) core_->freeMem(own->Take());
  // Any other buffer goes back to its own session as it is dropped here.
}

kit::Error Backup::BackupBlobV2(BufferPtr buf, const std::string& path, const FileStat& stat, const AttrMap& attrs,
                                const std::map<HashAlgo, std::string>* cksums) {
  Buffer* own = ownBuffer(buf.get(), core_.get());
  if (own == nullptr) return clientError("Failed to parse passed buffer, path=" + path);
  auto req = std::make_shared<backupBlobReq>(core_, path, sysStat(stat), sysAttrs(attrs), checksumMap(cksums),
                                             own->Take());
  auto [rsp, err] = core_->disp->GetResponse(req);
  (void)rsp;
  if (err) req->GiveBackIfUnsent();
  return err;
}

kit::Error Backup::CreateFolderV2(const std::string& path, const FileStat& stat, const AttrMap& attrs,
                                  bool skipBatchWait) {
  return core_->disp
      ->GetResponse(std::make_shared<createFolderRequest>(core_, path, sysStat(stat), sysAttrs(attrs), skipBatchWait))
      .second;
}

kit::Error Backup::Delete(const std::string& path, uint64_t prevSize, uint64_t prevDuSize, int64_t prevMtime,
                          const std::string& syncMethod, const AttrMap& attrs) {
  return core_->disp
      ->GetResponse(std::make_shared<deleteFileReq>(core_, path, prevSize, prevDuSize, prevMtime, syncMethod,
                                                    sysAttrs(attrs), false))
      .second;
}

kit::Error Backup::DeleteFolder(const std::string& path, uint64_t prevSize, uint64_t prevDuSize, int64_t prevMtime,
                                const AttrMap& attrs) {
  return core_->disp
      ->GetResponse(std::make_shared<deleteFileReq>(core_, path, prevSize, prevDuSize, prevMtime, std::string(),
                                                    sysAttrs(attrs), true))
      .second;
}

kit::Result<std::unique_ptr<BackupFileOp>> Backup::StartFile(const std::string& path, const FileStat& stat,
                                                             const std::string& syncMethod) {
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<startFileReq>(core_, path, sysStat(stat), syncMethod));
  if (err) return err;
  if (rsp.value.BackupFile() == nullptr) return missingMember("a file handle");
  auto st = std::make_shared<BackupFile::State>();
  st->core = core_;
  st->sys = lumarc_sys::BackupFile(rsp.value.BackupFile());
  return std::unique_ptr<BackupFileOp>(std::make_unique<BackupFile>(std::move(st)));
}

// ---------------------------------------------------------------------------
// Attributes and the hash cache

kit::Result<AttrInfoVec> Backup::GetCSetAttr(const std::vector<std::string>& attrList,
                                             const std::string& nextPageToken) {
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<getCSetAttrReq>(core_, attrList, nextPageToken));
  if (err) return err;
  lumarc_sys::PaginatedAttrVec page(rsp.value.PaginatedAttrVec());
  AttrInfoVec out;
  out.NextQNPageToken = page.NextPageToken();
  for (const auto& a : page.Slice())
    out.AttrInfoList.push_back({lumarc_sys::FieldText(a.name), kit::Bytes(lumarc_sys::FieldText(a.value))});
  lumarc_sys::CountEngineCall();
  page.Done();
  return out;
}

kit::Error Backup::SetCSetAttr(const std::map<std::string, std::string>& attrMap) {
  return core_->disp->GetResponse(std::make_shared<setAttrsReq>(core_, attrMap, false)).second;
}

kit::Error Backup::SetSnapshotAttrV2(const std::map<std::string, std::string>& attrs) {
  return core_->disp->GetResponse(std::make_shared<setAttrsReq>(core_, attrs, true)).second;
}

kit::Error Backup::SetMetaRetryDuration(uint32_t seconds) {
  return core_->disp->GetResponse(std::make_shared<setRetryDurationReq>(core_, retryDurationMS(seconds), false))
      .second;
}

kit::Error Backup::SetDataRetryDuration(uint32_t seconds) {
  return core_->disp->GetResponse(std::make_shared<setRetryDurationReq>(core_, retryDurationMS(seconds), true))
      .second;
}

kit::Result<InitMapResult> Backup::InitMap(const HCache& hc, const std::vector<std::string>& includeAttrs,
                                           bool forceDownload) {
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<initMapRequest>(core_, hc, includeAttrs, forceDownload));
  if (err) return err;
  if (rsp.value.QnObjReceiver() == nullptr) return missingMember("a rebuild stream");
  InitMapResult out;
  out.Receiver = std::make_shared<QnObjReceiver>(core_, *core_->disp, lumarc_sys::QnObjReceiver(rsp.value.QnObjReceiver()));
  out.DropMap = rsp.value.DropMap();
  return out;
}

namespace {

// The text of a buffer answer, then the buffer goes back.
kit::Result<std::string> takeText(backupCore& core, const LumarcResponse& rsp) {
  const auto& b = rsp.value.Raw().buf;
  std::string text = lumarc_sys::GetString(b);
  if (b.ptr != nullptr || b.cap != 0) core.engine([&](const lumarc_sys::Backup& h) { h.FreeBuffer(b); });
  return text;
}

}  // namespace

kit::Result<std::string> Backup::GetHCFileName(const std::string& path) {
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<hcPathReq>(core_, path, false));
  if (err) return err;
  return takeText(*core_, rsp);
}

kit::Result<std::string> Backup::RebuildFileHC(const std::string& path) {
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<hcPathReq>(core_, path, true));
  if (err) return err;
  return takeText(*core_, rsp);
}

// ---------------------------------------------------------------------------
// Direct calls

kit::Result<std::string> Backup::GetSyncMethod(const std::string& path, const FileStat& stat,
                                               const std::string& prevSyncMethod, bool noBlob) {
  kit::Result<std::string> out = std::string();
  kit::Error err = core_->engine([&](const lumarc_sys::Backup& b) {
    out = b.GetSyncMethod(path, sysStat(stat), prevSyncMethod, noBlob);
  });
  if (err) return err;
  if (!out.ok()) return FromLumarcSysErr(out.error());
  return out;
}

BackupState Backup::GetState() {
  BackupState st;
  core_->engine([&](const lumarc_sys::Backup& b) {
    ::BackupState* s = b.GetState();
    if (s == nullptr) return;
    st.WindowExpired = s->window_expired;
    st.IsPaused = s->is_paused;
    lumarc_sys::FreeBackupStatePtr(s);
  });
  return st;
}

NetworkAdapterInfo Backup::GetMetaAdapterInfo() {
  NetworkAdapterInfo out;
  core_->engine([&](const lumarc_sys::Backup& b) {
    ::NWInterfaceInfo* i = b.GetMetaAdapterInfo();
    out = adapterInfo(lumarc_sys::ReadNWInterface(i));
    if (i) b.FreeNetworkAdapterInfo(i);
  });
  return out;
}

NetworkAdapterInfo Backup::GetDataAdapterInfo() {
  NetworkAdapterInfo out;
  core_->engine([&](const lumarc_sys::Backup& b) {
    ::NWInterfaceInfo* i = b.GetDataAdapterInfo();
    out = adapterInfo(lumarc_sys::ReadNWInterface(i));
    if (i) b.FreeNetworkAdapterInfo(i);
  });
  return out;
}

kit::Result<uint64_t> Backup::GetMaxSmallAttrSize() {
  // The engine stops the process when asked before the snapshot has its
  // sync configuration.
  if (!core_->started) return clientError("GetMaxSmallAttrSize before the snapshot was started");
  uint64_t n = 0;
  if (auto err = core_->engine([&](const lumarc_sys::Backup& b) { n = b.GetMaxSmallAttrSize(); }); err) return err;
  return n;
}

void Backup::Pause() {
  core_->engine([](const lumarc_sys::Backup& b) { b.Pause(); });
}

void Backup::Resume() {
  core_->engine([](const lumarc_sys::Backup& b) { b.Resume(); });
}

void Backup::RefreshBwlimit(uint64_t limit, DataRate unit) {
  uint64_t bps = getBWLimitInBytesPerSecond(limit, unit);
  core_->engine([&](const lumarc_sys::Backup& b) { b.RefreshBwlimit(bps); });
}

BackupStats Backup::GetStats() {
  BackupStats out;
  core_->engine([&](const lumarc_sys::Backup& b) {
    ::BackupStats* raw = b.GetStats();
    if (raw != nullptr) {
      lumarc_sys::BackupStats s(raw);
      out.NumQNApiNetworkRetries = static_cast<uint32_t>(s.NumQNApiNetworkRetries());
      out.QNApiNetworkRetryDuration = s.QNApiNetworkRetryDuration();
      out.NumS3ApiNetworkRetries = static_cast<uint32_t>(s.NumS3ApiNetworkRetries());
      out.S3ApiNetworkRetryDuration = s.S3ApiNetworkRetryDuration();
      out.DataTransferred = s.DataTransferred();
      out.DataTransferredKW = s.DataTransferredKW();
      out.SrcDataTransferredToCloud = s.SrcDataTransferredToCloud();
      out.SrcDataTransferredToKW = s.SrcDataTransferredToKW();
      out.HcacheDeduped = s.HcacheDeduped();
      out.ProbeDeduped = s.ProbeDeduped();
      out.UploadDeduped = s.UploadDeduped();
      out.FailedBlocksOnCloud = s.FailedBlocksOnCloud();
      out.FailedBlocksOnKW = s.FailedBlocksOnKW();
      out.FailedBlocksOnQuennar = s.FailedBlocksOnQuennar();
      out.BagCount = s.BagCount();
      out.BlocksBaggedCount = s.BlocksBaggedCount();
      out.SrcBytesBagged = s.SrcBytesBagged();
      out.CompBytesBagged = s.CompBytesBagged();
      out.QNBytesTransferedInbound = s.QNBytesTransferedInbound();
      out.S3BytesTransferedInbound = s.S3BytesTransferedInbound();
      out.KWBytesTransferedInbound = s.KWBytesTransferedInbound();
      out.QNBytesTransferedOutbound = s.QNBytesTransferedOutbound();
      out.S3BytesTransferedOutbound = s.S3BytesTransferedOutbound();
      out.KWBytesTransferedOutbound = s.KWBytesTransferedOutbound();
      out.HcRebuildBlockBMapsWriteElapsed = s.HcRebuildBlockBMapsWriteElapsed();
      out.HcRebuildBlobBMapsWriteElapsed = s.HcRebuildBlobBMapsWriteElapsed();
      out.HcRebuildFetchElapsed = s.HcRebuildFetchElapsed();
      out.HcRebuildFetchCount = s.HcRebuildFetchCount();
      out.HcRebuildObjectsReceived = s.HcRebuildObjectsReceived();
      out.HcRebuildBMapsReceived = s.HcRebuildBMapsReceived();
      out.HcRebuildBlockBMapsWritten = s.HcRebuildBlockBMapsWritten();
      out.HcRebuildBlobBMapsWritten = s.HcRebuildBlobBMapsWritten();
      out.SmapRebuildObjectsWritten = s.SmapRebuildObjectsWritten();
      out.SmapRebuildObjectsSent = s.SmapRebuildObjectsSent();
      out.CheckpointDiskWriteElapsed = s.CheckpointDiskWriteElapsed();
    }
    // Both lists are copied and given back by the binding; a broken one stays empty.
    if (auto l = b.GetInUseNWInterfaceStats(); l.ok()) out.InUseNWInterfacestats = std::move(*l);
    if (auto m = b.GetProbeDedupedSyncMethodMap(); m.ok()) out.ProbeDedupedSyncMethodMap = std::move(*m);
    if (raw != nullptr) b.FreeBkpStatsPtr(raw);
  });
  return out;
}

kit::Result<std::unique_ptr<ChecksumOp>> Backup::GetNewChecksumOp(HashAlgo algo) {
  // An algorithm the engine does not know is refused here rather than there.
  if (algo != HashAlgo::SHA1 && algo != HashAlgo::SHA256) return clientError("unsupported " + String(algo));
  kit::Result<lumarc_sys::ChecksumObjSys> sys = kit::Error();
  if (auto err = core_->engine([&](const lumarc_sys::Backup& b) { sys = b.GetNewChecksumObjSys(String(algo)); }); err)
    return err;
  if (!sys.ok()) return FromLumarcSysErr(sys.error());
  return std::unique_ptr<ChecksumOp>(std::make_unique<ChecksumObj>(core_, algo, std::move(*sys)));
}

std::shared_ptr<ListObjectsOp> Backup::GetListObjectsOp() { return std::make_shared<listObjects>(core_); }

// ---------------------------------------------------------------------------
// Conflict checker and statistics

std::shared_ptr<ConflictCheckOp> Backup::GetConflictCheckOp() {
  std::lock_guard l(ccMutex_);
  if (!cc_) cc_ = std::make_shared<conflictChecker>(conflictchecker::New(failedOpLimit_, log_));
  return cc_;
}

void Backup::shutdownConflictChecker() {
  std::lock_guard l(ccMutex_);
  if (!cc_) return;
  cc_->Shutdown();
  cc_.reset();
}

conflictchecker::Stats Backup::conflictCheckerStats() {
  std::shared_ptr<conflictChecker> cc;
  {
    std::lock_guard l(ccMutex_);
    cc = cc_;
  }
  if (!cc) {
    conflictchecker::Stats st;
    st.ChanLen = conflictchecker::defaultCmdChanSize;
    return st;
  }
  return cc->GetStats();
}

std::string Backup::collectStats() {
  BackupRuntimeStats st;
  st.RuntimeStats = core_->disp->GetStats();
  st.ConflictChecker = conflictCheckerStats();
  return printStats(st);
}

void Backup::initAndStartStatsCollector() {
  statsCollector_ = std::make_unique<statsCollector>(statsLoopInterval, [this] { return collectStats(); }, log_,
                                                     "backup");
  statsCollector_->start();
}

// ---------------------------------------------------------------------------
// Backup file

kit::Error BackupFile::Write(uint64_t offset, BufferPtr buf) {
  Buffer* own = ownBuffer(buf.get(), s_->core.get());
  if (own == nullptr) return clientError("Failed to parse passed buffer, offset=" + std::to_string(offset));
  auto req = std::make_shared<fileWriteReq>(s_, offset, own->Take());
  if (auto err = s_->core->disp->SendAsync(req); err) {
    req->GiveBackIfUnsent();
    return err;
  }
  auto r = req->reply.Recv();
  return r ? *r : Dispatcher::ClosedError();
}

kit::Error BackupFile::WriteAttributes(const AttrMap& attrs) {
  auto req = std::make_shared<fileWriteAttrsReq>(s_, sysAttrs(attrs));
  if (auto err = s_->core->disp->SendAsync(req); err) return err;
  auto r = req->reply.Recv();
  return r ? *r : Dispatcher::ClosedError();
}

kit::Error BackupFile::Commit(const FileStat& stat) {
  return s_->core->disp->GetResponse(std::make_shared<fileCommitReq>(s_, sysStat(stat))).second;
}

void BackupFile::Close() {
  if (!s_->sys) return;
  auto req = std::make_shared<fileCloseReq>(s_);
  auto [ch, err] = s_->core->disp->send(req);
  if (err) return;
  ch.Recv();
}

// ---------------------------------------------------------------------------
// Checksum object

int ChecksumObj::Size() {
  std::string name = String(hashalgo_);
  if (name == "SHA-1") return 20;
  if (name == "SHA-256") return 32;
  return 0;
}

std::pair<uint64_t, kit::Error> ChecksumObj::Write(std::span<const uint8_t> p) {
  if (!sys_) return {0, clientError("nil checksumObj object, Sum() might have been already called on this object")};
  if (p.empty()) return {0, nullptr};
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<updateChecksumBufferReq>(core_, sys_, p));
  return {rsp.value.UpdatedCksumBufLen(), err};
}

std::pair<std::string, kit::Error> ChecksumObj::Sum(std::string_view prefix) {
  auto failed = [](const kit::Error& cause) {
    const auto* le = kit::As<LumarcError>(cause);
    return NewLumarcError(kit::New("Failed to Calculate CheckSum: " + cause.Text()),
                          le ? le->Errcode() : ErrLumarcClient, le ? le->IsAbortHint() : true);
  };
  if (!sys_) return {{}, failed(clientError("nil checksumObj object, Sum() might have been already called on this object"))};
  // The engine object is finished (or lost) from here on, whatever the answer.
  auto [rsp, err] = core_->disp->GetResponse(std::make_shared<finishChecksumBufferReq>(core_, std::move(sys_)));
  sys_ = lumarc_sys::ChecksumObjSys();
  if (err) return {{}, failed(err)};
  const auto& b = rsp.value.Raw().buf;
  std::string digest = lumarc_sys::GetString(b);
  if (b.ptr != nullptr || b.cap != 0) core_->engine([&](const lumarc_sys::Backup& h) { h.FreeBuffer(b); });
  if (digest.empty() || (Size() != 0 && digest.size() != static_cast<size_t>(Size())))
    return {{}, failed(clientError("digest of " + std::to_string(digest.size()) + " bytes"))};
  return {std::string(prefix) + digest, nullptr};
}

kit::Error CloseCachedRead(Dispatcher& d, lumarc_sys::CachedRead h) {
  return d.GetResponse(std::make_shared<cachedReadCloseReq>(d, std::move(h))).second;
}

}  // namespace lumarc
