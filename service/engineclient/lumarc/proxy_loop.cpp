#include "lumarc/proxy_loop.h"

#include "lumarc/logger.h"
#include "lumarc/lumarc_error.h"

namespace lumarc {

namespace {

class getProxyAuthTokenReq : public LumarcRequest, public reqId {
 public:
  getProxyAuthTokenReq(Dispatcher& d, ::ProxyAuthHandler* h) : d_(d), h_(h) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }
  kit::Error Submit() override {
    lumarc_sys::CountEngineCall();
    lumarc_sys::GetProxyAuthToken(reqid, d_.Sys(), h_);
    return nullptr;
  }

 private:
  Dispatcher& d_;
  ::ProxyAuthHandler* h_;
};

class setProxyAuthTokenReq : public LumarcRequest, public reqId {
 public:
  setProxyAuthTokenReq(Dispatcher& d, ::ProxyAuthHandler* h, ::CProxyAuthToken* t, std::string rsp,
                       std::string cookie, std::string gssapi)
      : d_(d), h_(h), t_(t), rsp_(std::move(rsp)), cookie_(std::move(cookie)), gssapi_(std::move(gssapi)) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }
  kit::Error Submit() override {
    lumarc_sys::CountEngineCall();
    return FromLumarcSysErr(lumarc_sys::SetProxyAuthToken(reqid, d_.Sys(), h_, t_, rsp_, gssapi_, cookie_));
  }

 private:
  Dispatcher& d_;
  ::ProxyAuthHandler* h_;
  ::CProxyAuthToken* t_;
  std::string rsp_, cookie_, gssapi_;
};

}  // namespace

const std::map<std::string, ProxyTokenType>& tokenMap() {
  static const std::map<std::string, ProxyTokenType> m = {{"NTLMNegotiate", ProxyTokenType::NTLMNegotiate},
                                                          {"NTLMChallenge", ProxyTokenType::NTLMChallenge},
                                                          {"KRBNegotiate", ProxyTokenType::KRBNegotiate},
                                                          {"KRBChallenge", ProxyTokenType::KRBChallenge}};
  return m;
}

kit::Result<lumarc_sys::ProxySys> ProxyAuthHandler::GetProxyAuthToken() {
  if (!sys_) return NewLumarcError(kit::New("proxy auth handler already closed"), ErrLumarcClient, true);
  auto [rsp, err] = disp_.GetResponse(std::make_shared<getProxyAuthTokenReq>(disp_, sys_.get()));
  if (err) return err;
  if (rsp.value.ProxyAuthToken() == nullptr)
    return NewLumarcError(kit::New("engine answered without a proxy token request"), ErrLumarcClient, true);
  return lumarc_sys::ProxySys(rsp.value.ProxyAuthToken());
}

kit::Error ProxyAuthHandler::SetProxyAuthToken(lumarc_sys::ProxySys req, const std::string& rspToken,
                                               const std::string& gssapi, const std::string& cookie) {
  return disp_
      .GetResponse(std::make_shared<setProxyAuthTokenReq>(disp_, sys_.get(), req.get(), rspToken, cookie, gssapi))
      .second;
}

std::string fetchNTLMChallengeToken(NTLMProxyAuthInt& ntlm, const lumarc_sys::ProxySys& req,
                                    const std::string& address) {
  auto t = ntlm.GetNTLMAuthenticateToken(address, req.GetCookie(), req.GetChallenge());
  return t.ok() ? *t : std::string();
}

std::string fetchKrbChallengeToken(KERBProxyAuthInt& kerb, const lumarc_sys::ProxySys& req,
                                   const std::string& address) {
  auto t = kerb.GetKrbAuthenticateToken(address, req.GetCookie(), req.GetChallenge());
  return t.ok() ? *t : std::string();
}

void ProcessProxyAuthToken(const Proxy& proxy, ProxyAuthHandler& h, lumarc_sys::ProxySys req,
                           ::logger::Logger* log) {
  std::string address = req.GetAddress();
  auto it = tokenMap().find(req.GetTokenType());
  std::string rsp, gssapi, cookie;
  if (it != tokenMap().end()) {
    switch (it->second) {
      case ProxyTokenType::KRBChallenge:
        rsp = fetchKrbChallengeToken(*proxy.kerbAuthInt, req, address);
        break;
      case ProxyTokenType::KRBNegotiate:
        if (auto t = proxy.kerbAuthInt->GetKrbNegotiateToken(address); t.ok()) {
          rsp = t->Token;
          gssapi = t->GSSAPI;
          cookie = t->Cookie;
        }
        break;
      case ProxyTokenType::NTLMChallenge:
        rsp = fetchNTLMChallengeToken(*proxy.ntlmAuthInt, req, address);
        break;
      case ProxyTokenType::NTLMNegotiate:
        if (auto t = proxy.ntlmAuthInt->GetNTLMNegotiateToken(address); t.ok()) {
          rsp = t->Token;
          cookie = t->Cookie;
        }
        break;
    }
  }
  logger::Debug(log, {"message", "proxy auth token callback started", "address", address});
  // A failed answer has nothing left to act on: the engine decides.
  (void)h.SetProxyAuthToken(req, rsp, gssapi, cookie);
  logger::Debug(log, {"message", "proxy auth token callback completed", "address", address});
}

void ProxyLoop(const Proxy& proxy, ProxyAuthHandler& h, ::logger::Logger* log) {
  kit::WaitGroup answers;
  struct cleanUp {
    ProxyAuthHandler& h;
    kit::WaitGroup& answers;
    ::logger::Logger* log;
    ~cleanUp() {
      // The answers use the handler: it goes back after the last of them.
      answers.Wait();
      logger::Info(log, {"message", "proxy auth loop stopped"});
      h.Close();
    }
  } done{h, answers, log};
  logger::PanicHandler(log, [&] {
    logger::Info(log, {"message", "proxy auth loop started"});
    kit::Error err;
    for (;;) {
      auto req = h.GetProxyAuthToken();
      if (!req.ok()) {
        err = req.error();
        break;
      }
      answers.Add(1);
      auto answer = [&proxy, &h, &answers, log, r = *req] {
        logger::PanicHandler(log, [&] { ProcessProxyAuthToken(proxy, h, r, log); });
        answers.Done();
      };
      if (kit::Go(answer, kit::ThreadOptions::Named("proxy-token"))) answer();
    }
    logger::Error(log, {"message", "proxy auth loop exiting", "error", err.Text()});
  });
}

std::unique_ptr<proxyLoopTask> proxyLoopTask::Start(const Proxy& proxy, Dispatcher& d,
                                                    lumarc_sys::ProxyAuthHandler sys,
                                                    std::shared_ptr<::logger::Logger> log) {
  if (!sys) return nullptr;
  std::unique_ptr<proxyLoopTask> t(new proxyLoopTask(proxy, d, std::move(sys), std::move(log)));
  auto* raw = t.get();
  auto th = kit::Thread::Start([raw] { ProxyLoop(raw->proxy_, raw->handler_, raw->log_.get()); },
                               kit::ThreadOptions::Named("proxy-loop"));
  if (!th.ok()) {
    logger::Error(t->log_.get(), {"message", "proxy auth loop not started", "error", th.error().Text()});
    t->handler_.Close();
    return nullptr;
  }
  t->thread_ = std::move(*th);
  return t;
}

}  // namespace lumarc
