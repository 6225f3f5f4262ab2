#include "azuredl/sharedkey.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "kit/base64.h"

namespace azuredl {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

std::string HeaderOf(const utils::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (Lower(k) == name) return Trim(v);
  }
  return {};
}

}  // namespace

std::string PercentEncode(std::string_view s, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string CanonicalResource(const std::string& account, const SharedKeyRequest& r) {
  std::string out = "/" + account + (r.Path.empty() ? "/" : r.Path);
  std::map<std::string, std::vector<std::string>> q;
  for (const auto& [k, v] : r.Query) q[Lower(k)].push_back(v);
  for (auto& [k, vs] : q) {
    std::sort(vs.begin(), vs.end());
    out += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) out += (i ? "," : "") + vs[i];
  }
  return out;
}

std::string StringToSign(const std::string& account, const SharedKeyRequest& r) {
  std::string s = r.Method + "\n";
  s += HeaderOf(r.Header, "content-encoding") + "\n";
  s += HeaderOf(r.Header, "content-language") + "\n";
  s += (r.ContentLength ? std::to_string(r.ContentLength) : "") + "\n";
  for (const char* h : {"content-md5", "content-type", "date", "if-modified-since", "if-match", "if-none-match",
                        "if-unmodified-since", "range"}) {
    s += HeaderOf(r.Header, h) + "\n";
  }
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : r.Header) {
    std::string n = Lower(k);
    if (n.starts_with("x-ms-")) ms[n] = Trim(v);
  }
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  return s + CanonicalResource(account, r);
}

kit::Result<std::string> SignString(std::string_view accountKeyBase64, std::string_view stringToSign) {
  auto key = kit::Base64Decode(accountKeyBase64);
  if (!key.ok() || key->empty()) return kit::New("the storage account key is not base64");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
            reinterpret_cast<const unsigned char*>(stringToSign.data()), stringToSign.size(), mac, &n)) {
    return kit::New("signing failed");
  }
  return kit::Base64Encode(std::string(reinterpret_cast<char*>(mac), n));
}

}  // namespace azuredl
