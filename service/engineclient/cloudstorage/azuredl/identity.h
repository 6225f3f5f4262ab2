// Bearer tokens for Blob storage from the machine's managed identity: one
// GET to the token endpoint with "Metadata: true", the token kept until
// RefreshMargin before its expiry, and one refresh at a time (callers that
// arrive during a refresh wait for its token). Token requests never use a
// proxy. Tokens never reach a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "httpclient/httpclient.h"
#include "kit/clock.h"
#include "kit/result.h"

namespace azuredl {

// The platform's token endpoint (link-local, plain HTTP by design).
inline constexpr const char* kDefaultIdentityEndpoint = "http://169.254.169.254/metadata/identity/oauth2/token";
// Environment variable of ours that points the credential at another endpoint.
inline constexpr const char* kIdentityEndpointEnv = "VZ_AZURE_IDENTITY_ENDPOINT";
inline constexpr const char* kStorageResource = "https://storage.azure.com/";

struct ManagedIdentityOptions {
  std::string Endpoint;  // empty: $VZ_AZURE_IDENTITY_ENDPOINT, else kDefaultIdentityEndpoint
  std::string ClientID;  // selects a user-assigned identity; empty: the system-assigned one
  utils::HTTPOptions HTTP{std::chrono::milliseconds(5'000), std::chrono::milliseconds(30'000), 64 << 10, {}};
  std::chrono::seconds RefreshMargin{300};
};

struct TokenAnswer {
  std::string AccessToken;
  kit::Time ExpiresOn;
};
// Reads the token endpoint's JSON answer ("access_token", "expires_on" in
// seconds since the epoch as a text or a number). Errors never show the token.
kit::Result<TokenAnswer> ParseTokenAnswer(std::string_view body);

class ManagedIdentityCredential {
 public:
  explicit ManagedIdentityCredential(ManagedIdentityOptions opts = {});
  // A token valid for more than RefreshMargin, fetched when needed.
  kit::Result<std::string> Token();
  // Requests made to the token endpoint; for tests.
  uint64_t Fetches() const;
  const std::string& Endpoint() const { return opts_.Endpoint; }

 private:
  ManagedIdentityOptions opts_;
  mutable std::mutex mu_;
  std::string token_;
  kit::Time expires_{};
  uint64_t fetches_ = 0;
};

}  // namespace azuredl
