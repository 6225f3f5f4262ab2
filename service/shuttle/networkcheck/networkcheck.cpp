#include "networkcheck/networkcheck.h"

#include "errors/errors.h"
#include "lumarc/network_check.h"

namespace networkcheck {

NewLumarcNetworkCheckFunc newLumarcNetworkCheck =
    [](const lumarc::NetworkCheckParams& p) -> kit::Result<std::shared_ptr<lumarc::NetworkCheckOp>> {
  auto n = lumarc::NewNetworkCheck(p);
  if (!n.ok()) return n.error();
  return std::shared_ptr<lumarc::NetworkCheckOp>(*n);
};

namespace {

spec::ConnectivityResult copyResult(const lumarc::ConnectivityResult& r) { return {r.Status, r.Err}; }

class networkCheckJob : public spec::NetworkCheckJob {
 public:
  networkCheckJob(Params* p, std::shared_ptr<lumarc::NetworkCheckOp> lu) : params_(p), lu_(std::move(lu)) {}

  kit::Result<std::vector<spec::TargetStoreConnectivityResult>> CheckDataConnectivity() override {
    auto r = lu_->CheckDataConnectivity();
    if (!r.ok()) return errors::TranslateLuErr(r.error());
    std::vector<spec::TargetStoreConnectivityResult> out;
    out.reserve(r->size());
    for (const auto& t : *r) out.push_back({{t.URL, t.Type}, copyResult(t.Result)});
    return out;
  }
  kit::Result<spec::ConnectivityResult> CheckMetaConnectivity() override {
    auto r = lu_->CheckMetaConnectivity();
    if (!r.ok()) return errors::TranslateLuErr(r.error());
    return copyResult(*r);
  }
  kit::Error Close() override {
    lu_->Close();
    return nullptr;
  }

 private:
  [[maybe_unused]] Params* params_;  // the caller's record, kept
  std::shared_ptr<lumarc::NetworkCheckOp> lu_;
};

}  // namespace

lumarc::NetworkCheckParams getLumarcParams(const Params& p) {
  lumarc::NetworkCheckParams n;
  n.Host = p.Host;
  for (const auto& t : p.TargetStoreURLs) n.TargetStores.push_back({t.URL, t.Type});
  for (const auto& pi : p.Proxy.Proxies) {
    n.Proxy.Proxies.push_back({pi.ProxyType, pi.ProxyAddress, pi.ProxyUserName, pi.ProxyPassword, pi.ProxyAuth});
  }
  n.Proxy.allowWithoutProxy = p.Proxy.AllowWithoutProxy;
  n.Proxy.ntlmAuthInt = p.Proxy.NTLMAuthHandler;
  n.Proxy.kerbAuthInt = p.Proxy.KerberosAuthHandler;
  n.SSLInsecure = p.SSLInsecure;
  n.KWSSLInsecure = p.KWSSLInsecure;
  n.ConnectTimeout = p.ConnectTimeout;
  n.MetaTimeout = p.MetaTimeout;
  n.DataTimeout = p.DataTimeout;
  n.RetryInfo.InitInterval = p.InitInterval;
  n.RetryInfo.MaxInterval = p.MaxInterval;
  n.RetryInfo.Exponent = p.Exponent;
  n.RetryInfo.Duration = p.Duration;
  n.RetryInfo.Jitter = p.Jitter;
  n.NetworkParams = {p.NetworkBlacklist, p.NetworkWhitelist, p.IsUnlistedWhitelist, p.SSIDDetectionTimeout,
                     p.UseNetworkFiltering};
  n.LogOptions = {p.LogFilter, p.UseLocalTimeStamp};
  n.Logger = p.StdoutLogger ? lumarc::NewStdoutLogger()
                            : lumarc::NewFileLogger(p.LogFilePath, p.LumarcLogDir, p.LumarcLogFileNamePrefix,
                                                    lumarc::NewSizeRolling(p.LumarcMaxSizePerLog,
                                                                           p.LumarcMaxLogFilesCount));
  n.ServiceLogger = p.Logger;
  return n;
}

kit::Result<std::shared_ptr<spec::NetworkCheckJob>> NewNetworkCheckJob(Params* p) {
  if (!p || p->Host.empty()) return errors::New(kit::New("networkcheck: Host is required"), true);
  if (p->LogFilter.empty()) p->LogFilter = "info";
  auto lu = newLumarcNetworkCheck(getLumarcParams(*p));
  if (!lu.ok()) return errors::TranslateLuErr(lu.error());
  return std::shared_ptr<spec::NetworkCheckJob>(std::make_shared<networkCheckJob>(p, *lu));
}

}  // namespace networkcheck
