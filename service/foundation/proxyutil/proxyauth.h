// Proxy tokens for NTLM and Kerberos proxies, asked of the desktop client's
// API server. Sensitive parts of requests and answers travel sealed under
// the service secret. The object is read-only after NewProxyAuth, so the
// engine client may call it from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/httpclient.h"
#include "kit/result.h"
#include "logger/logger.h"
#include "types/types.h"

namespace proxyutil {

// Written in log lines in place of a cookie (a handle on the client's
// NTLM/Kerberos exchange).
inline constexpr const char* kSecretPlaceholder = "<Secret>";

class ProxyAuth final : public types::NTLMProxyAuth, public types::KerberosProxyAuth {
 public:
  ProxyAuth(std::string authToken, std::vector<types::ProxyInfo> proxies, std::string url, std::string secret,
            uint64_t jobID, std::shared_ptr<logger::Logger> log, utils::HTTPOptions httpOptions);

  kit::Result<types::NTLMNegotiateToken> GetNTLMNegotiateToken(const std::string& proxyAddress) override;
  kit::Result<std::string> GetNTLMAuthenticateToken(const std::string& proxyAddress, const std::string& cookie,
                                                     const std::string& challenge) override;
  kit::Result<types::KrbNegotiateToken> GetKrbNegotiateToken(const std::string& proxyAddress) override;
  // (proxy address, cookie, challenge), in the order of the NTLM call.
  kit::Result<std::string> GetKrbAuthenticateToken(const std::string& proxyAddress, const std::string& cookie,
                                                    const std::string& challenge) override;

  const std::string AuthToken;                    // normalised client auth token
  const std::vector<types::ProxyInfo> ProxyInfo;  // the job's proxies
  const std::string ClientAPIServerURL;
  const std::string ProxySecret;  // password of every sealed payload; never logged
  const uint64_t JobID;

 private:
  kit::Result<std::string> authenticate(const char* name, const char* path, const std::string& cookie,
                                        const std::string& challenge);
  std::shared_ptr<logger::Logger> logger_;
  utils::HTTPClient httpClient_;
};

// Fills a ProxyAuth; never fails. `clientAuthToken` is normalised (see
// NormalizeAuthToken).
std::shared_ptr<ProxyAuth> NewProxyAuth(const std::string& secret, const std::string& clientAuthToken,
                                        std::vector<types::ProxyInfo> proxies, const std::string& clientAPIServerURL,
                                        uint64_t jobID, std::shared_ptr<logger::Logger> log,
                                        utils::HTTPOptions httpOptions = {});

// URL query unescaping, then a JSON object of strings rebuilt as
// {"token": "...", "userName": "..."}; a token that is not such an object is
// kept as received. Warnings go to `log`.
std::string NormalizeAuthToken(const std::string& token, logger::Logger* log);

// "%xx" and "+" undone; an error for a malformed escape.
kit::Result<std::string> QueryUnescape(std::string_view s);

// host and port of "host:port" or "[v6]:port"; an error without a port.
kit::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace proxyutil
