#include "restserver/storage_routes.h"

#include "backup/job.h"
#include "proxyutil/proxyauth.h"
#include "restserver/restserver.h"
#include "security/gcm.h"
#include "shuttle.h"
#include "svcerror/svcerror.h"

namespace restserver {

NewNetworkCheckFunc newNetworkCheck = [](networkcheck::Params* p) { return shuttle::NewNetworkCheck(p); };

void StorageConnectivityResponse::add(logger::Logger& log, const std::string& url, const std::string& type,
                                      const ::spec::ConnectivityResult* result) {
  StorageConnectivityDetail d{url, type, "failed", ""};
  if (result != nullptr) {
    d.Status = result->Status;
    if (result->Err) d.Error = result->Err.Text();
  }
  const bool reachable = d.Status == "ok";
  if (reachable) {
    log.Info({"[STORAGE_CHECK]", "storage endpoint reachable", "url", url, "type", type});
  } else {
    log.Error({"[STORAGE_CHECK]", "storage endpoint not reachable", "url", url, "type", type, "status", d.Status,
               "error", d.Error});
  }
  Message.push_back(reachable ? 1 : 0);
  Details.push_back(std::move(d));
}

networkcheck::Params getNetworkCheckParams(std::shared_ptr<logger::Logger> log, const StorageConnectivityRequest& req,
                                           types::Proxy proxy) {
  networkcheck::Params p;
  p.Host = req.Host;
  for (const auto& t : req.TargetStoreURLs) p.TargetStoreURLs.push_back({t.URL, t.Type});
  p.Proxy = std::move(proxy);
  p.SSLInsecure = req.SSLInsecure;
  p.ConnectTimeout = req.ConnectTimeout;
  p.MetaTimeout = req.MetaTimeout;
  p.DataTimeout = req.DataTimeout;
  const auto& r = req.RetryParams;
  p.InitInterval = r.InitInterval;
  p.MaxInterval = r.MaxInterval;
  p.Exponent = r.Exponent;
  p.Duration = r.Duration;
  p.Jitter = r.Jitter;
  const auto& n = req.NetworkFilterParams;
  p.UseNetworkFiltering = n.UseNetworkFiltering;
  p.NetworkBlacklist.assign(n.NetworkBlackList.begin(), n.NetworkBlackList.end());
  p.NetworkWhitelist.assign(n.NetworkWhiteList.begin(), n.NetworkWhiteList.end());
  p.IsUnlistedWhitelist = n.IsUnlistedWhiteList;
  const auto& l = req.LogParams;
  p.LogFilter = l.LogFilter;
  p.UseLocalTimeStamp = l.UseLocalTimeStamp;
  p.LogFilePath = l.LogDirectory;
  p.LumarcLogDir = l.LogDirectory;
  p.LumarcLogFileNamePrefix = l.LumarcLogFileNamePrefix;
  p.LumarcMaxSizePerLog = l.LumarcMaxSizePerLog;
  p.LumarcMaxLogFilesCount = l.LumarcMaxLogFilesCount;
  p.Logger = std::move(log);
  p.KWSSLInsecure = false;
  p.SSIDDetectionTimeout = 0;
  p.StdoutLogger = false;
  return p;
}

kit::Result<StorageConnectivityResponse> runStorageConnectivityCheck(logger::Logger& log, networkcheck::Params params,
                                                                    const StorageConnectivityRequest& req) {
  auto made = newNetworkCheck(&params);
  if (!made.ok()) return kit::Wrap(made.error(), "failed to create network check job");
  std::shared_ptr<::spec::NetworkCheckJob> job = *made;
  struct Closer {
    logger::Logger& log;
    ::spec::NetworkCheckJob& job;
    ~Closer() {
      if (kit::Error err = job.Close()) {
        log.Error({"[STORAGE_CHECK]", "failed to close network check job", "error", err});
      }
    }
  } closer{log, *job};

  StorageConnectivityResponse out;
  out.Message.reserve(req.TargetStoreURLs.size() + 1);
  out.Details.reserve(req.TargetStoreURLs.size() + 1);

  auto meta = job->CheckMetaConnectivity();
  if (!meta.ok()) return kit::Wrap(meta.error(), "meta connectivity check could not run");
  out.add(log, req.Host, "meta", &*meta);

  if (!req.TargetStoreURLs.empty()) {
    auto data = job->CheckDataConnectivity();
    if (!data.ok()) return kit::Wrap(data.error(), "data connectivity check could not run");
    if (data->size() != req.TargetStoreURLs.size()) {
      return kit::New("data connectivity returned " + std::to_string(data->size()) + " results for " +
                      std::to_string(req.TargetStoreURLs.size()) + " urls");
    }
    for (size_t i = 0; i < data->size(); ++i) {
      const auto& target = req.TargetStoreURLs[i];
      out.add(log, target.URL, target.Type, &(*data)[i].Result);
    }
  }
  return out;
}

kit::Result<types::Proxy> RestServer::getStorageCheckProxy(logger::Logger& log, const StorageConnectivityRequest& req) {
  types::Proxy proxy;
  proxy.AllowWithoutProxy = true;
  if (req.ProxyParams.empty()) return proxy;
  proxyutil::ProxyParams decrypted;
  if (kit::Error err = security::DecryptProxyParamsGCM2(req.ProxyParams, secret_, decrypted)) {
    return kit::Wrap(err, "decryption of proxy params failed");
  }
  if (decrypted.Proxies.empty()) {
    log.Info({"[PROXY]", "No proxies provided for storage connectivity check"});
    return proxy;
  }
  proxy.Proxies = brackwell::backup::convertProxies(decrypted);
  log.Info({"[PROXY]", "Using proxies for storage connectivity check", "proxies",
            brackwell::backup::proxiesLogText(proxy.Proxies)});
  auto auth = proxyutil::NewProxyAuth(secret_, clientAuthToken_, proxy.Proxies, decrypted.ClientAPIServerURL,
                                      req.ProxyJobID, logger_);
  proxy.NTLMAuthHandler = auth;
  proxy.KerberosAuthHandler = auth;
  return proxy;
}

void RestServer::checkStorageConnectivity(ResponseWriter& w, const Request& r) {
  StorageConnectivityRequest req;
  if (kit::Error err = kit::json::Decode(r.Body, req)) {
    writeWrappedServiceError(svcerror::ParameterValidationFailed,
                             kit::Wrap(err, "error parsing storage connectivity request"), w);
    return;
  }
  if (req.Host.empty()) {
    writeServiceError(svcerror::ParameterValidationFailed, w, {"reason", "host is required"});
    return;
  }
  auto proxy = getStorageCheckProxy(*logger_, req);
  if (!proxy.ok()) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed, proxy.error(), w);
    return;
  }
  if (req.SSLInsecure) {
    logger_->Warn({"[STORAGE_CHECK]", "TLS certificate checks are off for the storage connectivity check"});
  }
  auto reply = runStorageConnectivityCheck(*logger_, getNetworkCheckParams(logger_, req, std::move(*proxy)), req);
  if (!reply.ok()) {
    writeWrappedServiceError(svcerror::InternalError, reply.error(), w);
    return;
  }
  if (kit::Error err = writeSuccess(w, *reply)) {
    logger_->Error({"[STORAGE_CHECK]", "failed to write storage connectivity response", "error", err});
  }
}

}  // namespace restserver
