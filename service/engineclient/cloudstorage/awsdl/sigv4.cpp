#include "awsdl/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace awsdl {
namespace {

std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Trims and collapses runs of blanks, as canonical header values want.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string HexOf(const unsigned char* p, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexOf(d, sizeof d);
}

std::string URIEncode(std::string_view s, bool encodeSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (c == '/' && !encodeSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& q) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : q) enc.emplace_back(URIEncode(k, true), URIEncode(v, true));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string Sign(const SignRequest& r, const Credentials& c) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : r.Headers) hs.emplace_back(Lower(k), TrimAll(v));
  std::sort(hs.begin(), hs.end());
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [k, v] : hs) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += k;
  }
  const std::string canonical = r.Method + "\n" + r.CanonicalURI + "\n" + CanonicalQuery(r.Query) + "\n" +
                                canonicalHeaders + "\n" + signedHeaders + "\n" + r.PayloadHash;
  const std::string date = r.AmzDate.substr(0, 8);
  const std::string scope = date + "/" + r.Region + "/" + r.Service + "/aws4_request";
  const std::string toSign = "AWS4-HMAC-SHA256\n" + r.AmzDate + "\n" + scope + "\n" + SHA256Hex(canonical);
  std::string key = HMAC256("AWS4" + c.SecretAccessKey, date);
  key = HMAC256(key, r.Region);
  key = HMAC256(key, r.Service);
  key = HMAC256(key, "aws4_request");
  std::string sig = HMAC256(key, toSign);
  return "AWS4-HMAC-SHA256 Credential=" + c.AccessKeyID + "/" + scope + ", SignedHeaders=" + signedHeaders +
         ", Signature=" + HexOf(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

}  // namespace awsdl
