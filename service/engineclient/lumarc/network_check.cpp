#include "lumarc/network_check.h"

#include "lumarc-sys/records.h"

namespace lumarc {

namespace {

kit::Error clientError(std::string text) { return NewLumarcError(kit::New(std::move(text)), ErrLumarcClient, true); }

class probeReq : public LumarcRequest, public reqId {
 public:
  probeReq(Dispatcher& d, ::NetworkCheck* h, bool data) : d_(d), h_(h), data_(data) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }
  kit::Error Submit() override {
    lumarc_sys::CountEngineCall();
    lumarc_sys::NetworkCheck h(h_);
    if (data_) h.CheckData(reqid, d_.Sys());
    else h.CheckMeta(reqid, d_.Sys());
    return nullptr;
  }
  void Discard(const lumarc_sys::Value& v) override {
    lumarc_sys::CValue rest = v.Raw();
    if (rest.connectivity_ptr != nullptr) free_connectivity_info(std::exchange(rest.connectivity_ptr, nullptr));
    if (rest.err_ptr == nullptr) free_target_store_results(rest.target_store_results);
    rest.target_store_results = ::TargetStoreConnectivityInfoVec{};
    lumarc_sys::ReleaseValue(rest);
  }

 private:
  Dispatcher& d_;
  ::NetworkCheck* h_;
  bool data_;
};

}  // namespace

kit::Result<std::shared_ptr<NetworkCheck>> NewNetworkCheck(const NetworkCheckParams& p) {
  if (auto err = initEngineLog(p.Logger, p.LogOptions); err) return err;
  auto d = NewDispatcher(1, 50, 100, p.JobID, "network_check", p.ServiceLogger);
  if (!d.ok()) return d.error();
  std::unique_ptr<Dispatcher> disp = std::move(*d);

  class newNetworkCheckReq : public LumarcRequest, public reqId {
   public:
    newNetworkCheckReq(Dispatcher& d, const NetworkCheckParams& p) : d_(d), p_(p) {}
    uint64_t ReqID() const override { return reqid; }
    void SetReqID(uint64_t id) override { reqid = id; }
    kit::Error Submit() override {
      auto filled = fillNetworkCheckParams(p_);
      if (!filled.ok()) return filled.error();
      token = std::move(filled->Token);
      lumarc_sys::CountEngineCall();
      return FromLumarcSysErr(lumarc_sys::NewNetworkCheck(reqid, d_.Sys(), filled->Params));
    }
    void Discard(const lumarc_sys::Value& v) override {
      lumarc_sys::NetworkCheck n(v.NetworkCheck());
      n.Close();
      lumarc_sys::CValue rest = v.Raw();
      rest.network_check_ptr = nullptr;
      lumarc_sys::ReleaseValue(rest);
    }
    lumarc_sys::ProxyAuthHandler token;

   private:
    Dispatcher& d_;
    NetworkCheckParams p_;  // a copy: the caller's record may go
  };
  auto req = std::make_shared<newNetworkCheckReq>(*disp, p);
  auto [rsp, err] = disp->GetResponse(req);
  if (!err && rsp.value.NetworkCheck() == nullptr) err = clientError("engine answered without a network check");
  if (err) {
    disp->Close();
    return err;
  }
  std::shared_ptr<NetworkCheck> n(new NetworkCheck(std::move(disp), lumarc_sys::NetworkCheck(rsp.value.NetworkCheck())));
  n->proxyLoop_ = proxyLoopTask::Start(p.Proxy, *n->disp_, std::move(req->token), p.ServiceLogger);
  return n;
}

kit::Result<ConnectivityResult> NetworkCheck::CheckMetaConnectivity() {
  ::NetworkCheck* h;
  {
    std::lock_guard l(mu_);
    if (!sys_) return clientError("network check already closed");
    h = sys_.get();
  }
  auto [rsp, err] = disp_->GetResponse(std::make_shared<probeReq>(*disp_, h, false));
  if (err) return err;
  ::ConnectivityInfo* c = rsp.value.ConnectivityInfo();
  if (c == nullptr) return clientError("engine answered without a connectivity record");
  lumarc_sys::ConnectivityInfo info(c);
  ConnectivityResult out{kConnectivityOK, nullptr};
  if (kit::Error e = info.Err().Err(); e) out = {kConnectivityFailed, FromLumarcSysErr(e)};
  lumarc_sys::CountEngineCall();
  info.Free();
  return out;
}

kit::Result<std::vector<TargetStoreConnectivityResult>> NetworkCheck::CheckDataConnectivity() {
  ::NetworkCheck* h;
  {
    std::lock_guard l(mu_);
    if (!sys_) return clientError("network check already closed");
    h = sys_.get();
  }
  auto [rsp, err] = disp_->GetResponse(std::make_shared<probeReq>(*disp_, h, true));
  if (err) return err;
  lumarc_sys::TargetStoreConnectivityInfoVec list(rsp.value.TargetStoreResults());
  std::vector<TargetStoreConnectivityResult> out;
  for (const auto& t : list.Slice()) {
    lumarc_sys::TargetStoreConnectivityInfo w(t);
    TargetStoreConnectivityResult r{w.URL(), w.StoreType(), {kConnectivityOK, nullptr}};
    if (kit::Error e = w.Err().Err(); e) r.Result = {kConnectivityFailed, FromLumarcSysErr(e)};
    out.push_back(std::move(r));
  }
  lumarc_sys::CountEngineCall();
  list.Done();
  return out;
}

void NetworkCheck::Close() {
  closeOnce_.Do([&] {
    {
      std::lock_guard l(mu_);
      if (sys_) lumarc_sys::CountEngineCall();
      sys_.Close();
    }
    disp_->Close();
    if (proxyLoop_) proxyLoop_->Join();
  });
}

}  // namespace lumarc
