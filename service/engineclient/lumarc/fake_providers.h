// In-memory token providers for the engine client's tests: fixed answers
// built from the call's arguments, or a failure, and a count of calls.
#pragma once

#include <atomic>
#include <string>

#include "kit/error.h"
#include "lumarc/params.h"

namespace lumarc::testing {

class MemNtlm : public NTLMProxyAuthInt {
 public:
  kit::Result<std::string> GetNTLMAuthenticateToken(const std::string& address, const std::string& cookie,
                                                    const std::string& challenge) override {
    ++calls;
    if (fail) return kit::New("ntlm provider failed");
    return "ntlm-auth(" + challenge + "," + cookie + "," + address + ")";
  }
  kit::Result<types::NTLMNegotiateToken> GetNTLMNegotiateToken(const std::string& address) override {
    ++calls;
    if (fail) return kit::New("ntlm provider failed");
    return types::NTLMNegotiateToken{"ntlm-neg(" + address + ")", "ntlm-cookie"};
  }
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};
};

class MemKerb : public KERBProxyAuthInt {
 public:
  kit::Result<std::string> GetKrbAuthenticateToken(const std::string& address, const std::string& cookie,
                                                   const std::string& challenge) override {
    ++calls;
    if (fail) return kit::New("kerberos provider failed");
    return "krb-auth(" + challenge + "," + cookie + "," + address + ")";
  }
  kit::Result<types::KrbNegotiateToken> GetKrbNegotiateToken(const std::string& address) override {
    ++calls;
    if (fail) return kit::New("kerberos provider failed");
    return types::KrbNegotiateToken{"krb-neg(" + address + ")", "krb-gssapi", "krb-cookie"};
  }
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};
};

}  // namespace lumarc::testing
