// AWS Signature Version 4, header form, of our own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace awsdl {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;  // a secret: never logged
  std::string SessionToken;     // a secret: never logged
  bool Valid() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
};

struct SignRequest {
  std::string Method;
  std::string CanonicalURI;  // already percent-encoded, as sent
  std::vector<std::pair<std::string, std::string>> Query;  // raw (unencoded) names and values
  std::vector<std::pair<std::string, std::string>> Headers;  // every header to sign, host included
  std::string PayloadHash;  // hex SHA-256 of the body
  std::string AmzDate;      // "YYYYMMDDTHHMMSSZ"
  std::string Region;
  std::string Service;
};

// The Authorization header value.
std::string Sign(const SignRequest& r, const Credentials& c);

// RFC 3986 unreserved characters stay; everything else is %XX (upper case);
// "/" stays unless encodeSlash.
std::string URIEncode(std::string_view s, bool encodeSlash);
// The canonical query text of raw pairs (encoded, sorted).
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& q);

std::string SHA256Hex(std::string_view data);
std::string HexOf(const unsigned char* p, size_t n);

}  // namespace awsdl
