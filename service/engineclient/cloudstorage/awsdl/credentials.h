// Credentials and region in the usual order: the environment, then the
// shared credentials and config files, then instance metadata (the chain at
// the end of this header). Web identity, SSO and credential processes are
// not read (see the README).
#pragma once

#include <string>

#include "awsdl/sigv4.h"
#include "kit/result.h"

namespace awsdl {

struct ResolvedConfig {
  Credentials Creds;
  std::string Source;    // "environment" or "shared files"; never a secret
  std::string Region;    // may be empty
  std::string Endpoint;  // AWS_ENDPOINT_URL_S3 / AWS_ENDPOINT_URL, may be empty
};

kit::Result<ResolvedConfig> LoadDefaultConfig();

// Region and endpoint override alone, from the same sources; reads no
// credentials, so it works where only instance metadata has them.
struct ClientSettings {
  std::string Region;
  std::string Endpoint;
};
ClientSettings LoadClientSettings();

// The redacted form of credentials for logs: the key id, "<Secret>" for the rest.
std::string Redacted(const Credentials& c);

}  // namespace awsdl

#include <chrono>
#include <memory>
#include <mutex>

#include "awsdl/s3client.h"

namespace awsdl {

inline constexpr const char* kDefaultIMDSEndpoint = "http://169.254.169.254";
// Credentials are fetched again this long before they expire.
inline constexpr std::chrono::minutes kRefreshBefore{5};

// Role credentials from the instance-metadata service (a token PUT, then the
// role's credentials), cached and refreshed before expiry on the kit clock.
// Metadata requests never go through a proxy.
CredentialSource NewIMDSCredentials(std::string endpoint, utils::HTTPOptions http = {});

// The chain: environment, shared files, then instance metadata unless
// AWS_EC2_METADATA_DISABLED is "true" (AWS_EC2_METADATA_SERVICE_ENDPOINT
// overrides its address).
CredentialSource DefaultCredentialChain();

}  // namespace awsdl
