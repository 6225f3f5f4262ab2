// Shared-key signing of Blob service requests: the string to sign built from
// the standard headers, the x-ms- headers and the canonical resource, signed
// with HMAC-SHA256 under the account key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/request.h"
#include "kit/result.h"

namespace azuredl {

// The one service version every request names.
inline constexpr const char* kAPIVersion = "2021-12-02";

struct SharedKeyRequest {
  std::string Method;
  std::string Path;  // the URL path exactly as sent (percent-encoded)
  std::vector<std::pair<std::string, std::string>> Query;  // decoded names and values
  utils::Headers Header;  // every header sent, any case
  uint64_t ContentLength = 0;
};

// "/" + account + path, then each query name lower-cased, sorted, with its
// values (sorted, joined by ",") on a line of its own.
std::string CanonicalResource(const std::string& account, const SharedKeyRequest& r);
std::string StringToSign(const std::string& account, const SharedKeyRequest& r);
// Base64 of HMAC-SHA256(base64-decoded key, stringToSign). A key that is not
// base64 is an error that does not show the key.
kit::Result<std::string> SignString(std::string_view accountKeyBase64, std::string_view stringToSign);

// Percent-encodes all but the unreserved characters; "/" stays when keepSlash.
std::string PercentEncode(std::string_view s, bool keepSlash);

}  // namespace azuredl
