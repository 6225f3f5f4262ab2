#include "lumarc/read.h"

#include <functional>

#include "lumarc-sys/records.h"
#include "lumarc/backup.h"
#include "lumarc/logger.h"

namespace lumarc {

namespace {

kit::Error clientError(std::string text) { return NewLumarcError(kit::New(std::move(text)), ErrLumarcClient, true); }

kit::Error missingMember(const char* member) {
  return clientError(std::string("engine answered without ") + member);
}

// One numbered engine call of the read family.
class callReq : public LumarcRequest, public reqId {
 public:
  using Call = std::function<kit::Error(uint64_t reqid, const lumarc_sys::Dispatcher& d)>;
  using Discarder = std::function<void(const lumarc_sys::Value& v)>;
  explicit callReq(Call c, Discarder discard = nullptr) : call_(std::move(c)), discard_(std::move(discard)) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }
  kit::Error Submit() override {
    lumarc_sys::CountEngineCall();
    kit::Error e = call_(reqid, *sys_);
    if (!e || dynamic_cast<const LumarcError*>(e.Get())) return e;
    return FromLumarcSysErr(e);
  }
  void Discard(const lumarc_sys::Value& v) override {
    if (discard_) discard_(v);
    else lumarc_sys::ReleaseValue(v.Raw());
  }
  const lumarc_sys::Dispatcher* sys_ = nullptr;

 private:
  Call call_;
  Discarder discard_;
};

// Makes one call on `d` from the calling thread and waits for its answer.
std::pair<LumarcResponse, kit::Error> call(Dispatcher& d, callReq::Call c, callReq::Discarder discard = nullptr) {
  auto req = std::make_shared<callReq>(std::move(c), std::move(discard));
  req->sys_ = &d.Sys();
  return d.Call(req);
}

std::string viewText(std::span<const uint8_t> v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// ---------------------------------------------------------------------------
// Restore tree

kit::Error objectDone() { return clientError("restore object already done"); }

// One handed-out object: its handle and information record until Done.
struct objState {
  std::shared_ptr<readCore> core;
  std::mutex mu;
  lumarc_sys::Object obj;
  ::ObjectInfo* oinfo = nullptr;
  bool folderInitDone = false;
  bool blocksDone = false;
};

struct blockState {
  std::shared_ptr<objState> obj;
  std::mutex mu;
  lumarc_sys::CBuffer buf{nullptr, 0, 0, 1};
  bool memFreed = false;
  ::BlockInfo* binfo = nullptr;
};

class BlockData : public BlockDataOp {
 public:
  explicit BlockData(std::shared_ptr<blockState> s) : s_(std::move(s)) {}

  std::string BlockType() override {
    std::lock_guard l(s_->mu);
    return lumarc_sys::BlockInfo(s_->binfo).BlockType();
  }
  uint64_t Length() override {
    std::lock_guard l(s_->mu);
    return lumarc_sys::BlockInfo(s_->binfo).Length();
  }
  uint64_t Offset() override {
    std::lock_guard l(s_->mu);
    return lumarc_sys::BlockInfo(s_->binfo).Offset();
  }
  std::string Path() override {
    std::lock_guard l(s_->mu);
    return lumarc_sys::BlockInfo(s_->binfo).Path();
  }
  void SetLen(uint64_t n) override {
    std::lock_guard l(s_->mu);
    if (!s_->memFreed) s_->buf.len = n;
  }
  std::string_view Slice() override {
    std::lock_guard l(s_->mu);
    if (s_->memFreed || !lumarc_sys::BufferOK(s_->buf)) return {};
    auto v = lumarc_sys::Slice(s_->buf);
    return {reinterpret_cast<const char*>(v.data()), v.size()};
  }

  kit::Error FreeMem() override {
    std::lock_guard l(s_->mu);
    return freeMemLocked();
  }

  kit::Error CleanupAndCheckpoint(bool writeError) override {
    std::lock_guard l(s_->mu);
    if (s_->binfo == nullptr) return clientError("restore block already checkpointed");
    // The engine needs the record to take the buffer back: a buffer still
    // held goes back first, so none is stranded by the checkpoint.
    if (!s_->memFreed)
      if (auto err = freeMemLocked(); err) return err;
    ::ObjCtx* h = objHandle();
    if (h == nullptr) return objectDone();
    ::BlockInfo* b = std::exchange(s_->binfo, nullptr);
    auto& d = *s_->obj->core->disp;
    return call(d, [h, b, writeError](uint64_t id, const lumarc_sys::Dispatcher& sd) -> kit::Error {
             lumarc_sys::Object(h).UpdateBlockCkpt(id, sd, writeError, b);
             return kit::Error();
           })
        .second;
  }

 private:
  ::ObjCtx* objHandle() {
    std::lock_guard l(s_->obj->mu);
    return s_->obj->obj.get();
  }
  kit::Error freeMemLocked() {
    if (s_->memFreed) return clientError("restore block memory already freed");
    if (s_->binfo == nullptr) return clientError("restore block already checkpointed");
    ::ObjCtx* h = objHandle();
    if (h == nullptr) return objectDone();
    s_->memFreed = true;
    lumarc_sys::CBuffer buf = s_->buf;
    const ::BlockInfo* b = s_->binfo;
    auto& d = *s_->obj->core->disp;
    return call(d, [h, buf, b](uint64_t id, const lumarc_sys::Dispatcher& sd) {
             return lumarc_sys::Object(h).FreeBlockMem(id, sd, buf, b);
           })
        .second;
  }
  std::shared_ptr<blockState> s_;
};

class ObjectData : public ObjectDataOp {
 public:
  explicit ObjectData(std::shared_ptr<objState> s) : s_(std::move(s)) {}

 private:
  // Reads the information record; after Done it reads as empty.
  template <class F>
  auto info(F&& f) {
    std::lock_guard l(s_->mu);
    return f(lumarc_sys::ObjectInfo(s_->oinfo));
  }

 public:

  uint64_t DUSize() override { return info([](const lumarc_sys::ObjectInfo& i) { return i.DUSize(); }); }
  bool Dummy() override { return info([](const lumarc_sys::ObjectInfo& i) { return i.Dummy(); }); }
  std::string Error() override { return info([](const lumarc_sys::ObjectInfo& i) { return i.Error(); }); }
  int64_t Mtime() override { return info([](const lumarc_sys::ObjectInfo& i) { return i.Mtime(); }); }
  std::string Path() override { return info([](const lumarc_sys::ObjectInfo& i) { return i.Path(); }); }
  bool Resume() override { return info([](const lumarc_sys::ObjectInfo& i) { return i.Resume(); }); }
  uint64_t Size() override { return info([](const lumarc_sys::ObjectInfo& i) { return i.Size(); }); }
  std::string SyncMethod() override { return info([](const lumarc_sys::ObjectInfo& i) { return i.SyncMethod(); }); }
  std::string_view StatAttr() override {
    return info([](const lumarc_sys::ObjectInfo& i) {
      auto v = i.StatAttr();
      return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    });
  }

  kit::Error Done(bool writeError) override {
    lumarc_sys::Object h;
    ::ObjectInfo* oi;
    {
      std::lock_guard l(s_->mu);
      if (!s_->obj) return objectDone();
      h = std::move(s_->obj);
      oi = std::exchange(s_->oinfo, nullptr);
    }
    auto shared = std::make_shared<lumarc_sys::Object>(std::move(h));
    return call(*s_->core->disp, [shared, oi, writeError](uint64_t id, const lumarc_sys::Dispatcher& d) {
             shared->DoneObject(id, d, oi, writeError);
             return kit::Error();
           })
        .second;
  }

  kit::Error FolderInitDone() override {
    ::ObjCtx* h;
    {
      std::lock_guard l(s_->mu);
      if (!s_->obj) return objectDone();
      if (s_->folderInitDone) return clientError("restore folder already initialised");
      s_->folderInitDone = true;
      h = s_->obj.get();
    }
    return call(*s_->core->disp, [h](uint64_t id, const lumarc_sys::Dispatcher& d) {
             lumarc_sys::Object o(h);
             o.FolderInitDone(id, d);
             return kit::Error();
           })
        .second;
  }

  NextResult<std::unique_ptr<ObjectDataOp>> NextObject() override {
    ::ObjCtx* h = handle();
    if (h == nullptr) return {nullptr, false, objectDone()};
    auto core = s_->core;
    auto req = nextObjectReq(core, h);
    auto [rsp, err] = core->disp->Call(req);
    return nextObjectOf(core, rsp);
  }

  void NextObjectThen(NextObjectDone then) override {
    ::ObjCtx* h = handle();
    if (h == nullptr) return then({nullptr, false, objectDone()});
    auto core = s_->core;
    core->disp->CallThen(nextObjectReq(core, h),
                         [core, then = std::move(then)](LumarcResponse rsp) { then(nextObjectOf(core, rsp)); });
  }

  NextResult<std::unique_ptr<BlockDataOp>> NextBlock() override {
    ::ObjCtx* h = handle();
    if (h == nullptr) return {nullptr, false, objectDone()};
    auto [rsp, err] = call(*s_->core->disp, [h](uint64_t id, const lumarc_sys::Dispatcher& d) {
      lumarc_sys::Object o(h);
      o.NextBlock(id, d);
      return kit::Error();
    });
    if (err) return {nullptr, false, err};
    if (rsp.value.BlockInfo() == nullptr) return {nullptr, true, nullptr};
    auto b = std::make_shared<blockState>();
    b->obj = s_;
    b->buf = rsp.value.Raw().buf;
    b->binfo = rsp.value.BlockInfo();
    return {std::make_unique<BlockData>(std::move(b)), false, nullptr};
  }

  NextResult<AttrObj> NextAttribute() override {
    ::ObjCtx* h = handle();
    if (h == nullptr) return {{}, false, objectDone()};
    auto [rsp, err] = call(*s_->core->disp, [h](uint64_t id, const lumarc_sys::Dispatcher& d) {
      lumarc_sys::Object o(h);
      o.NextAttribute(id, d);
      return kit::Error();
    });
    if (err) return {{}, false, err};
    ::AttributesInfo* a = rsp.value.AttributesInfo();
    if (a == nullptr) return {{}, true, nullptr};
    AttrObj out;
    out.Path = lumarc_sys::FieldText(a->path);
    out.Attr.AttrID = lumarc_sys::FieldText(a->attr_id);
    out.Attr.AttrBuf = kit::Bytes(viewText(lumarc_sys::FieldView(a->attr_buf)));
    lumarc_sys::CountEngineCall();
    done_attribute(a);
    return {std::move(out), false, nullptr};
  }

  static std::unique_ptr<ObjectDataOp> wrap(std::shared_ptr<readCore> core, ::ObjCtx* h, ::ObjectInfo* oi) {
    auto s = std::make_shared<objState>();
    s->core = std::move(core);
    s->obj = lumarc_sys::Object(h);
    s->oinfo = oi;
    return std::make_unique<ObjectData>(std::move(s));
  }

  static std::shared_ptr<callReq> nextObjectReq(const std::shared_ptr<readCore>& core, ::ObjCtx* h) {
    auto req = std::make_shared<callReq>(
        [h](uint64_t id, const lumarc_sys::Dispatcher& d) {
          lumarc_sys::Object o(h);
          o.NextObject(id, d);
          return kit::Error();
        },
        [core](const lumarc_sys::Value& v) { discardObject(*core, v); });
    req->sys_ = &core->disp->Sys();
    return req;
  }

  static NextResult<std::unique_ptr<ObjectDataOp>> nextObjectOf(const std::shared_ptr<readCore>& core,
                                                               const LumarcResponse& rsp) {
    if (rsp.err) return {nullptr, false, rsp.err};
    if (rsp.value.ObjectInfo() == nullptr) return {nullptr, true, nullptr};
    if (rsp.value.Object() == nullptr) return {nullptr, false, missingMember("an object handle")};
    return {wrap(core, rsp.value.Object(), rsp.value.ObjectInfo()), false, nullptr};
  }

  // A tree object nobody took goes back as not written.
  static void discardObject(readCore& core, const lumarc_sys::Value& v) {
    lumarc_sys::CValue rest = v.Raw();
    if (rest.obj_ptr != nullptr && rest.oinfo_ptr != nullptr) {
      ::ObjCtx* h = rest.obj_ptr;
      ::ObjectInfo* oi = rest.oinfo_ptr;
      core.disp->SendDetached([h, oi, &core](uint64_t id) {
        lumarc_sys::Object o(h);
        o.DoneObject(id, core.disp->Sys(), oi, true);
      });
      rest.obj_ptr = nullptr;
      rest.oinfo_ptr = nullptr;
    }
    lumarc_sys::ReleaseValue(rest);
  }

 private:
  ::ObjCtx* handle() {
    std::lock_guard l(s_->mu);
    return s_->obj.get();
  }

  std::shared_ptr<objState> s_;
};

// ---------------------------------------------------------------------------
// Restore operation

class Restore : public RestoreOp {
 public:
  Restore(std::shared_ptr<readCore> core, lumarc_sys::Restore sys) : core_(std::move(core)), sys_(std::move(sys)) {}
  ~Restore() override { (void)Close(); }

  void Abort() override {
    std::shared_lock l(mu_);
    if (!sys_) return;
    lumarc_sys::CountEngineCall();
    sys_.Abort();
  }

  kit::Error Close() override {
    lumarc_sys::Restore h;
    {
      std::unique_lock l(mu_);
      if (!sys_) return nullptr;
      h = std::move(sys_);
    }
    auto shared = std::make_shared<lumarc_sys::Restore>(std::move(h));
    return call(*core_->disp, [shared](uint64_t id, const lumarc_sys::Dispatcher& d) {
             shared->Close(id, d);
             return kit::Error();
           })
        .second;
  }

  kit::Result<EstimateStats> Estimate(const std::vector<std::string>& paths,
                                      const std::vector<uint64_t>& keys) override {
    auto [rsp, err] = withHandle([&](const lumarc_sys::Restore& r) {
      return call(*core_->disp,
                  [&r, paths, keys](uint64_t id, const lumarc_sys::Dispatcher& d) { return r.Estimate(id, d, paths, keys); });
    });
    if (err) return err;
    lumarc_sys::EstimateStats e(rsp.value.EstimateStats());
    EstimateStats out{e.Size(), e.FileCount(), e.FolderCount(), {}};
    for (const auto& f : e.SliceEstDist()) out.FileDistribution.push_back({f.key_range, f.file_size_stat, f.file_count_stat});
    lumarc_sys::CountEngineCall();
    e.Done();
    return out;
  }

  std::string GetCheckpointFileName() override {
    auto [rsp, err] = withHandle([&](const lumarc_sys::Restore& r) {
      return call(*core_->disp, [&r](uint64_t id, const lumarc_sys::Dispatcher& d) {
        r.GetCheckpointFileName(id, d);
        return kit::Error();
      });
    });
    if (err) {
      logger::Error(core_->log.get(), {"message", "Failed to get restore checkpoint file name", "error", err.Text()});
      return {};
    }
    const auto& b = rsp.value.Raw().buf;
    std::string name = lumarc_sys::GetString(b);
    if (b.ptr != nullptr || b.cap != 0) {
      lumarc_sys::CountEngineCall();
      free_buffer(b);
    }
    return name;
  }

  kit::Result<std::unique_ptr<ObjectDataOp>> Start(const StartRestoreParams& p) override {
    auto core = core_;
    auto [rsp, err] = withHandle([&](const lumarc_sys::Restore& r) {
      return call(
          *core_->disp,
          [&r, p](uint64_t id, const lumarc_sys::Dispatcher& d) {
            return r.Start(id, d, p.Paths, p.IncludeAttrs, p.ExcludeAttrs);
          },
          [core](const lumarc_sys::Value& v) { ObjectData::discardObject(*core, v); });
    });
    if (err) return err;
    if (rsp.value.Object() == nullptr || rsp.value.ObjectInfo() == nullptr) return missingMember("the restore root");
    return ObjectData::wrap(core_, rsp.value.Object(), rsp.value.ObjectInfo());
  }

 private:
  // Runs f with the restore handle held, or refuses once Close gave it back.
  template <class F>
  std::pair<LumarcResponse, kit::Error> withHandle(F&& f) {
    std::shared_lock l(mu_);
    if (!sys_) return {LumarcResponse{}, clientError("restore already closed")};
    return f(sys_);
  }

  std::shared_ptr<readCore> core_;
  std::shared_mutex mu_;
  lumarc_sys::Restore sys_;
};

class CachedRead : public CachedReadOp {
 public:
  CachedRead(std::shared_ptr<readCore> core, lumarc_sys::CachedRead sys) : core_(std::move(core)), sys_(std::move(sys)) {}
  ~CachedRead() override { (void)Close(); }
  kit::Error Close() override {
    std::lock_guard l(mu_);
    if (!sys_) return nullptr;
    return CloseCachedRead(*core_->disp, std::move(sys_));
  }

 private:
  std::shared_ptr<readCore> core_;
  std::mutex mu_;
  lumarc_sys::CachedRead sys_;
};

// The read session as a listing source.
class readListObjects : public ListObjectsOp {
 public:
  explicit readListObjects(std::shared_ptr<readCore> core) : core_(std::move(core)) {}
  kit::Result<std::unique_ptr<QnObjVecOp>> ListRootDir() override {
    auto core = core_;
    auto [rsp, err] = call(*core_->disp, [core](uint64_t id, const lumarc_sys::Dispatcher& d) {
      // The read listing has no uncommitted flag: that is a backup's.
      return core->engine([&](const lumarc_sys::Read& r) {
        return r.ListObjectsWithAttr(id, d, "", "/", "", true, 0, {"*"}, false, false);
      });
    });
    if (err) return err;
    return std::unique_ptr<QnObjVecOp>(std::make_unique<QnObjVec>(rsp.value.QnObjVec()));
  }

 private:
  std::shared_ptr<readCore> core_;
};

}  // namespace

// ---------------------------------------------------------------------------
// readCore

kit::Error readCore::sessionClosed() { return clientError("read session already closed"); }

void readCore::closeHandle() {
  std::unique_lock l(mu_);
  if (sys_) lumarc_sys::CountEngineCall();
  sys_.Close();
}

// ---------------------------------------------------------------------------
// Read

kit::Result<std::shared_ptr<Read>> NewRead(const ReadParams& p) {
  if (auto err = initEngineLog(p.Logger, p.LogOptions); err) return err;
  auto d = NewDispatcher(p.IOThreads, p.BlockingThreads, p.IPCChannelCap, p.JobID, "restore", p.ServiceLogger);
  if (!d.ok()) return d.error();
  std::unique_ptr<Dispatcher> disp = std::move(*d);

  // The parameters are copied: a request still queued after its caller was
  // answered must not read the caller's record.
  class newReadReq : public LumarcRequest, public reqId {
   public:
    newReadReq(Dispatcher& d, const ReadParams& p) : d_(d), p_(p) {}
    uint64_t ReqID() const override { return reqid; }
    void SetReqID(uint64_t id) override { reqid = id; }
    kit::Error Submit() override {
      auto filled = fillReadParams(p_);
      if (!filled.ok()) return filled.error();
      token = std::move(filled->Token);
      lumarc_sys::CountEngineCall();
      return FromLumarcSysErr(lumarc_sys::NewRead(reqid, d_.Sys(), filled->Params));
    }
    // A read nobody took is closed again.
    void Discard(const lumarc_sys::Value& v) override {
      lumarc_sys::Read r(v.Read());
      r.Close();
      lumarc_sys::ReleaseValue(v.Raw());
    }
    lumarc_sys::ProxyAuthHandler token;

   private:
    Dispatcher& d_;
    ReadParams p_;
  };
  auto req = std::make_shared<newReadReq>(*disp, p);
  auto [rsp, err] = disp->GetResponse(req);
  if (!err && rsp.value.Read() == nullptr) err = missingMember("a read session");
  if (err) {
    disp->Close();
    return err;
  }
  auto core = std::make_shared<readCore>(std::move(disp), lumarc_sys::Read(rsp.value.Read()), p.ServiceLogger);
  std::shared_ptr<Read> r(new Read(std::move(core)));
  auto* c = r->core_.get();
  r->statsCollector_ = std::make_unique<statsCollector>(
      statsLoopInterval, [c] { return printStats(ReadRuntimeStats{c->disp->GetStats()}); }, p.ServiceLogger, "read");
  r->statsCollector_->start();
  r->proxyLoop_ = proxyLoopTask::Start(p.Proxy, *r->core_->disp, std::move(req->token), p.ServiceLogger);
  return r;
}

void Read::Close() {
  closeOnce_.Do([&] {
    if (statsCollector_) statsCollector_->stop();
    core_->closeHandle();
    core_->disp->Close();
    // The dispatcher answers no more: the loop has ended or ends now.
    if (proxyLoop_) proxyLoop_->Join();
  });
}

void Read::Done() {
  core_->engine([](const lumarc_sys::Read& r) { r.Done(); });
}

kit::Error Read::End(int8_t state) {
  auto core = core_;
  return call(*core_->disp, [core, state](uint64_t id, const lumarc_sys::Dispatcher& d) {
           return core->engine([&](const lumarc_sys::Read& r) { r.End(id, d, state); });
         })
      .second;
}

std::shared_ptr<ListObjectsOp> Read::GetListObjectsOp() { return std::make_shared<readListObjects>(core_); }

ReadStats Read::GetStats() {
  ReadStats out;
  core_->engine([&](const lumarc_sys::Read& r) {
    ::ReadStats* s = r.GetStats();
    if (s == nullptr) return;
    lumarc_sys::ReadStats w(s);
    out = {static_cast<uint32_t>(w.NumQNApiNetworkRetries()), w.QNApiNetworkRetryDuration(),
           static_cast<uint32_t>(w.NumS3ApiNetworkRetries()), w.S3ApiNetworkRetryDuration(), w.DataTransferred(),
           w.DataTransferredKW(), w.BlocksRestoredFromBag(), w.BlocksRestoredRegular(), w.RestoredBagCompBytes(),
           w.QNBytesTransferedInbound(), w.S3BytesTransferedInbound(), w.KWBytesTransferedInbound(),
           w.QNBytesTransferedOutbound(), w.S3BytesTransferedOutbound(), w.KWBytesTransferedOutbound()};
    r.FreeReadStatsPtr(s);
  });
  return out;
}

kit::Result<std::unique_ptr<CachedReadOp>> Read::InitCache(const CacheParams& p) {
  auto core = core_;
  auto [rsp, err] = call(
      *core_->disp,
      [core, p](uint64_t id, const lumarc_sys::Dispatcher& d) {
        auto params = fillCacheParams(p);
        if (!params.ok()) return params.error();
        return core->engine([&](const lumarc_sys::Read& r) { r.InitCache(id, d, params->Take()); });
      },
      [core](const lumarc_sys::Value& v) {
        lumarc_sys::CachedRead c(v.CachedRead());
        if (c) core->disp->SendDetached([&c, core](uint64_t id) { c.Close(id, core->disp->Sys()); });
        lumarc_sys::CValue rest = v.Raw();
        rest.cached_read_ptr = nullptr;
        lumarc_sys::ReleaseValue(rest);
      });
  if (err) return err;
  if (rsp.value.CachedRead() == nullptr) return missingMember("a cached read");
  return std::unique_ptr<CachedReadOp>(
      std::make_unique<CachedRead>(core_, lumarc_sys::CachedRead(rsp.value.CachedRead())));
}

kit::Result<std::unique_ptr<RestoreOp>> Read::InitRestore(const RestoreParams& p) {
  auto core = core_;
  auto [rsp, err] = call(
      *core_->disp,
      [core, p](uint64_t id, const lumarc_sys::Dispatcher& d) {
        auto params = fillRestoreParams(p);
        if (!params.ok()) return params.error();
        return core->engine([&](const lumarc_sys::Read& r) { r.InitRestore(id, d, params->Take()); });
      },
      [core](const lumarc_sys::Value& v) {
        lumarc_sys::Restore rs(v.Restore());
        if (rs) core->disp->SendDetached([&rs, core](uint64_t id) { rs.Close(id, core->disp->Sys()); });
        lumarc_sys::CValue rest = v.Raw();
        rest.restore_ptr = nullptr;
        lumarc_sys::ReleaseValue(rest);
      });
  if (err) return err;
  if (rsp.value.Restore() == nullptr) return missingMember("a restore operation");
  return std::unique_ptr<RestoreOp>(std::make_unique<Restore>(core_, lumarc_sys::Restore(rsp.value.Restore())));
}

kit::Result<QnObjInfo> Read::Lookup(const std::string& path, const std::vector<std::string>& includeAttrs) {
  auto core = core_;
  auto [rsp, err] = call(*core_->disp, [core, path, includeAttrs](uint64_t id, const lumarc_sys::Dispatcher& d) {
    return core->engine([&](const lumarc_sys::Read& r) { return r.Lookup(id, d, path, includeAttrs); });
  });
  if (err) return err;
  QnObj obj(rsp.value.QnObj());
  QnObjInfo info = obj.getQnObjInfo();
  lumarc_sys::CountEngineCall();
  free_qn_object(rsp.value.QnObj(), false);
  return info;
}

}  // namespace lumarc
