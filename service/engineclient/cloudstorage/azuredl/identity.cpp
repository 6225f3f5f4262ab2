#include "azuredl/identity.h"

#include <cstdlib>

#include "azuredl/sharedkey.h"
#include "httpclient/request.h"
#include "kit/json.h"

namespace azuredl {

ManagedIdentityCredential::ManagedIdentityCredential(ManagedIdentityOptions opts) : opts_(std::move(opts)) {
  if (opts_.Endpoint.empty()) {
    const char* env = std::getenv(kIdentityEndpointEnv);
    opts_.Endpoint = env && *env ? env : kDefaultIdentityEndpoint;
  }
}

uint64_t ManagedIdentityCredential::Fetches() const {
  std::lock_guard l(mu_);
  return fetches_;
}

kit::Result<std::string> ManagedIdentityCredential::Token() {
  std::lock_guard l(mu_);
  const kit::Time now = kit::Now();
  if (!token_.empty() && now + opts_.RefreshMargin < expires_) return token_;

  utils::HTTPRequest req;
  req.URL = opts_.Endpoint + (opts_.Endpoint.find('?') == std::string::npos ? "?" : "&") +
            "api-version=2018-02-01&resource=" + PercentEncode(kStorageResource, false);
  if (!opts_.ClientID.empty()) req.URL += "&client_id=" + PercentEncode(opts_.ClientID, false);
  req.Header = {{"Metadata", "true"}};
  ++fetches_;
  auto res = utils::Perform(req, opts_.HTTP);  // never through a proxy
  if (!res.ok()) return kit::Wrap(res.error(), "managed identity token request failed");
  if (res->StatusCode != 200) {
    return kit::New("managed identity token request failed: status " + std::to_string(res->StatusCode));
  }
  auto a = ParseTokenAnswer(res->Body);
  if (!a.ok()) return a.error();
  token_ = std::move(a->AccessToken);
  expires_ = a->ExpiresOn;
  return token_;
}

kit::Result<TokenAnswer> ParseTokenAnswer(std::string_view body) {
  kit::json::Value v;
  if (kit::Error e = kit::json::Unmarshal(body, v); e || !v.IsObject()) {
    return kit::New("managed identity token answer is not a JSON object");
  }
  const auto& tok = v["access_token"];
  if (!tok.IsString() || tok.AsString().empty()) return kit::New("managed identity token answer has no access_token");
  // expires_on: seconds since the epoch, as a text or a number.
  const auto& exp = v["expires_on"];
  int64_t secs = 0;
  if (exp.IsString()) {
    const std::string& s = exp.AsString();
    char* end = nullptr;
    long long n = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0') return kit::New("managed identity token answer has a malformed expires_on");
    secs = n;
  } else if (auto n = exp.AsInt(); exp.IsNumber() && n) {
    secs = *n;
  } else {
    return kit::New("managed identity token answer has no expires_on");
  }
  if (secs <= 0 || secs > 100'000'000'000) {  // beyond what a time point holds
    return kit::New("managed identity token answer has a malformed expires_on");
  }
  if (utils::HasHeaderBreak(tok.AsString())) return kit::New("managed identity token holds a line break");
  return TokenAnswer{tok.AsString(), kit::Time(std::chrono::seconds(secs))};
}

}  // namespace azuredl
