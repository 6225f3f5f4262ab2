// Credentials and region in the usual order: the environment, then the
// shared credentials and config files. Instance metadata, web identity, SSO
// and credential processes are not read (see the README).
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

// The redacted form of credentials for logs: the key id, "<Secret>" for the rest.
std::string Redacted(const Credentials& c);

}  // namespace awsdl
