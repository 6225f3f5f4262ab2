// The proxy-token loop: the engine asks for NTLM and Kerberos tokens through
// a session's dispatcher, and each request is answered on a thread of its own
// from the session's token providers. Tokens, challenges and cookies are
// secrets: only the proxy address is ever logged.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kit/error.h"
#include "kit/result.h"
#include "kit/sync.h"
#include "kit/thread.h"
#include "lumarc-sys/params.h"
#include "lumarc-sys/records.h"
#include "lumarc/dispatcher.h"
#include "lumarc/params.h"

namespace lumarc {

enum class ProxyTokenType { NTLMNegotiate, NTLMChallenge, KRBNegotiate, KRBChallenge };
// Each token type text maps to its type; any other text is unknown.
const std::map<std::string, ProxyTokenType>& tokenMap();

// The engine's exchange point on one session's dispatcher.
class ProxyAuthHandler {
 public:
  ProxyAuthHandler(Dispatcher& d, lumarc_sys::ProxyAuthHandler sys) : disp_(d), sys_(std::move(sys)) {}
  // Waits for the engine's next token request.
  kit::Result<lumarc_sys::ProxySys> GetProxyAuthToken();
  // Hands the answer back; the request record goes with it.
  kit::Error SetProxyAuthToken(lumarc_sys::ProxySys req, const std::string& rspToken, const std::string& gssapi,
                               const std::string& cookie);
  // Gives the engine's handler back (once).
  void Close() { sys_.Close(); }

 private:
  Dispatcher& disp_;
  lumarc_sys::ProxyAuthHandler sys_;
};

// The authenticate token for the request's challenge and cookie; empty when
// the provider fails.
std::string fetchNTLMChallengeToken(NTLMProxyAuthInt& ntlm, const lumarc_sys::ProxySys& req,
                                    const std::string& address);
std::string fetchKrbChallengeToken(KERBProxyAuthInt& kerb, const lumarc_sys::ProxySys& req,
                                   const std::string& address);

// Answers one token request.
void ProcessProxyAuthToken(const Proxy& proxy, ProxyAuthHandler& h, lumarc_sys::ProxySys req,
                           ::logger::Logger* log);

// Pulls token requests until the engine's queue or the dispatcher ends, then
// waits for its answers and gives the handler back.
void ProxyLoop(const Proxy& proxy, ProxyAuthHandler& h, ::logger::Logger* log);

// The loop of one session on a thread of its own. The session joins it at
// Close, after the dispatcher stopped taking requests.
class proxyLoopTask {
 public:
  // Nothing starts without a handler (only one provider, or no proxies).
  static std::unique_ptr<proxyLoopTask> Start(const Proxy& proxy, Dispatcher& d, lumarc_sys::ProxyAuthHandler sys,
                                              std::shared_ptr<::logger::Logger> log);
  void Join() { thread_.Join(); }
  ~proxyLoopTask() { Join(); }

 private:
  proxyLoopTask(const Proxy& proxy, Dispatcher& d, lumarc_sys::ProxyAuthHandler sys,
                std::shared_ptr<::logger::Logger> log)
      : proxy_(proxy), handler_(d, std::move(sys)), log_(std::move(log)) {}
  Proxy proxy_;  // a copy: the caller's parameter record may go
  ProxyAuthHandler handler_;
  std::shared_ptr<::logger::Logger> log_;
  kit::Thread thread_;
};

}  // namespace lumarc
