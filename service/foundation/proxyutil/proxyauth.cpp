#include "proxyutil/proxyauth.h"

#include <map>

#include "kit/fields.h"
#include "kit/json.h"
#include "security/gcm.h"

namespace proxyutil {
namespace {

constexpr const char* kTag = "[PROXY]";

struct NTLMNegotiateRequest {
  uint64_t JobID = 0;
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(NTLMNegotiateRequest, JobID).Json("job_id")); }
};

struct KrbNegotiateRequest {
  uint64_t JobID = 0;
  std::string ProxyType;
  std::string Service;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(KrbNegotiateRequest, JobID).Json("job_id"),
                       KIT_FIELD(KrbNegotiateRequest, ProxyType).Json("proxyType"),
                       KIT_FIELD(KrbNegotiateRequest, Service).Json("service"));
  }
};

struct AuthenticateRequest {
  std::string Data;  // sealed {"challenge", "cookie"}
  uint64_t JobID = 0;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(AuthenticateRequest, Data).Json("data"),
                       KIT_FIELD(AuthenticateRequest, JobID).Json("job_id"));
  }
};

struct APIResponse {
  int64_t Status = 0;
  std::string Msg;
  std::string Data;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(APIResponse, Status).Json("status"), KIT_FIELD(APIResponse, Msg).Json("msg"),
                       KIT_FIELD(APIResponse, Data).Json("data"));
  }
};

// JSON string escaping of quote, backslash and control characters only, so
// ordinary values keep their bytes.
std::string EscapeJSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

kit::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return kit::New("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string NormalizeAuthToken(const std::string& token, logger::Logger* log) {
  std::string text = token;
  auto unescaped = QueryUnescape(token);
  if (!unescaped.ok()) {
    if (log) log->Warn({kTag, "Failed to URL decode authToken, using as-is", "error", unescaped.error()});
  } else {
    text = *unescaped;
  }
  std::map<std::string, std::string> fields;
  if (kit::Error err = kit::json::Unmarshal(text, fields)) {
    if (log) log->Warn({kTag, "Failed to parse authToken JSON, using as-is", "error", err});
    return token;
  }
  return "{\"token\": \"" + EscapeJSONString(fields["token"]) + "\", \"userName\": \"" +
         EscapeJSONString(fields["userName"]) + "\"}";
}

kit::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view a) {
  auto missingPort = [&] { return kit::New("address " + std::string(a) + ": missing port in address"); };
  auto tooMany = [&] { return kit::New("address " + std::string(a) + ": too many colons in address"); };
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  std::string_view host;
  if (!a.empty() && a.front() == '[') {
    size_t end = a.find(']');
    if (end == std::string_view::npos) return kit::New("address " + std::string(a) + ": missing ']' in address");
    if (end + 1 == a.size()) return missingPort();
    if (end + 1 != colon) {
      return a[end + 1] == ':' ? tooMany() : missingPort();
    }
    host = a.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos || a.substr(end + 1).find_first_of("[]") != std::string_view::npos) {
      return kit::New("address " + std::string(a) + ": unexpected '[' in address");
    }
  } else {
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return tooMany();
    if (a.find_first_of("[]") != std::string_view::npos) {
      return kit::New("address " + std::string(a) + ": unexpected '[' in address");
    }
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(a.substr(colon + 1)));
}

ProxyAuth::ProxyAuth(std::string authToken, std::vector<types::ProxyInfo> proxies, std::string url,
                     std::string secret, uint64_t jobID, std::shared_ptr<logger::Logger> log,
                     utils::HTTPOptions httpOptions)
    : AuthToken(std::move(authToken)),
      ProxyInfo(std::move(proxies)),
      ClientAPIServerURL(std::move(url)),
      ProxySecret(std::move(secret)),
      JobID(jobID),
      logger_(std::move(log)),
      httpClient_(AuthToken, logger_, std::move(httpOptions)) {}

std::shared_ptr<ProxyAuth> NewProxyAuth(const std::string& secret, const std::string& clientAuthToken,
                                        std::vector<types::ProxyInfo> proxies, const std::string& clientAPIServerURL,
                                        uint64_t jobID, std::shared_ptr<logger::Logger> log,
                                        utils::HTTPOptions httpOptions) {
  std::string token = NormalizeAuthToken(clientAuthToken, log.get());
  if (log) log->Info({kTag, "NewProxyAuth called", "job_id", jobID});
  return std::make_shared<ProxyAuth>(std::move(token), std::move(proxies), clientAPIServerURL, secret, jobID,
                                     std::move(log), std::move(httpOptions));
}

namespace {

// One call's steps after the request body is written: post, read, open.
struct Call {
  logger::Logger* log;
  const utils::HTTPClient& http;
  const std::string& base;
  const std::string& secret;
  const char* name;

  void fail(const std::string& text, const kit::Error& err) const {
    if (log) log->Error({kTag, text, "error", err});
  }

  // The sealed answer opened into a JSON object; failures logged as `name`'s.
  kit::Result<security::JsonMap> run(const char* path, const std::string& body, const std::string& postFailed,
                                     const std::string& readFailed) const {
    auto rsp = http.PostRequest(base + "/" + path, body);
    if (!rsp.ok()) {
      fail(postFailed, rsp.error());
      return rsp.error();
    }
    APIResponse api;
    if (log) log->Debug({kTag, "Response body received", "API", path});
    if (kit::Error err = kit::json::Unmarshal(rsp->Body, api)) {
      if (log) log->Error({kTag, "ReadRequest unmarshalling failed", "error", err});
      fail(readFailed, err);
      return err;
    }
    if (api.Data.empty()) {
      if (log) log->Error({kTag, std::string(name) + " received unencrypted response"});
      kit::Error err = kit::New("expected encrypted response but received unencrypted data");
      fail(std::string(name) + " failed to decrypt response", err);
      return err;
    }
    if (secret.empty()) {
      if (log) log->Error({kTag, std::string(name) + " no proxy secret available for decryption"});
      kit::Error err = kit::New("no proxy secret available for decryption");
      fail(std::string(name) + " failed to decrypt response", err);
      return err;
    }
    security::JsonMap out;
    if (kit::Error err = security::DecryptProxyParamsGCM(api.Data, secret, out)) {
      fail(std::string(name) + " failed to decrypt response", err);
      return err;
    }
    return out;
  }

  kit::Result<std::string> take(const security::JsonMap& m, const char* key) const {
    auto it = m.find(key);
    if (it == m.end() || !it->second.IsString()) {
      kit::Error err = kit::New(std::string(key) + " not found in decrypted response");
      fail(std::string(name) + " failed to extract " + key, err);
      return err;
    }
    return it->second.AsString();
  }
};

}  // namespace

kit::Result<types::NTLMNegotiateToken> ProxyAuth::GetNTLMNegotiateToken(const std::string&) {
  const char* name = "GetNTLMNegotiateToken";
  if (logger_) logger_->Info({kTag, "GetNTLMNegotiateToken called", "job_id", JobID});
  Call call{logger_.get(), httpClient_, ClientAPIServerURL, ProxySecret, name};
  auto body = kit::json::Marshal(NTLMNegotiateRequest{JobID});
  if (!body.ok()) {
    call.fail("GetNTLMNegotiateToken marshalling failed", body.error());
    return body.error();
  }
  auto m = call.run("get_ntlm_negotiate_token", *body, "GetNTLMNegotiateToken failed",
                    "GetNTLMNegotiateToken failed to read response");
  if (!m.ok()) return m.error();
  types::NTLMNegotiateToken out;
  auto tok = call.take(*m, "negotiateToken");
  if (!tok.ok()) return tok.error();
  auto cookie = call.take(*m, "cookie");
  if (!cookie.ok()) return cookie.error();
  out.Token = *tok;
  out.Cookie = *cookie;
  if (logger_) {
    logger_->Info({kTag, "GetNTLMNegotiateToken decrypted successful", "cookie", kSecretPlaceholder, "job_id", JobID});
  }
  return out;
}

kit::Result<std::string> ProxyAuth::authenticate(const char* name, const char* path, const std::string& cookie,
                                                 const std::string& challenge) {
  const std::string n = name;
  if (logger_) logger_->Info({kTag, n + " called", "cookie", kSecretPlaceholder, "job_id", JobID});
  Call call{logger_.get(), httpClient_, ClientAPIServerURL, ProxySecret, name};
  if (ProxySecret.empty()) {
    kit::Error err = kit::New("no proxy secret available for encryption");
    call.fail(n + " encryption failed", err);
    return err;
  }
  auto sealed = security::EncryptProxyParamsGCM({{"challenge", challenge}, {"cookie", cookie}}, ProxySecret);
  if (!sealed.ok()) {
    call.fail(n + " encryption failed", sealed.error());
    return sealed.error();
  }
  auto body = kit::json::Marshal(AuthenticateRequest{*sealed, JobID});
  if (!body.ok()) {
    call.fail(n + " encryption failed", body.error());
    return body.error();
  }
  if (logger_) logger_->Info({kTag, n + " encrypted request"});
  auto m = call.run(path, *body, n + " request failed", n + " read response failed");
  if (!m.ok()) return m.error();
  auto tok = call.take(*m, "authenticateToken");
  if (!tok.ok()) return tok.error();
  if (logger_) logger_->Info({kTag, n + " decrypted successful", "job_id", JobID});
  return *tok;
}

kit::Result<std::string> ProxyAuth::GetNTLMAuthenticateToken(const std::string&, const std::string& cookie,
                                                             const std::string& challenge) {
  return authenticate("GetNTLMAuthenticateToken", "get_ntlm_authenticate_token", cookie, challenge);
}

kit::Result<std::string> ProxyAuth::GetKrbAuthenticateToken(const std::string&, const std::string& cookie,
                                                            const std::string& challenge) {
  return authenticate("GetKrbAuthenticateToken", "get_krb_authenticate_token", cookie, challenge);
}

kit::Result<types::KrbNegotiateToken> ProxyAuth::GetKrbNegotiateToken(const std::string& address) {
  const char* name = "GetKrbNegotiateToken";
  if (logger_) logger_->Info({kTag, "GetKrbNegotiateToken called", "job_id", JobID, "address", address});
  Call call{logger_.get(), httpClient_, ClientAPIServerURL, ProxySecret, name};
  std::string host = address;
  if (auto hp = SplitHostPort(address); hp.ok()) {
    host = hp->first;
  } else if (logger_) {
    logger_->Warn({kTag, "GetKrbNegotiateToken address without port", "address", address});
  }
  const std::string service = "HTTP@" + host;
  std::string proxyType;
  for (const auto& p : ProxyInfo) {
    if (p.ProxyAddress == address) {
      proxyType = p.ProxyType;
      break;
    }
  }
  if (proxyType.empty()) {
    if (logger_) logger_->Error({kTag, "GetKrbNegotiateToken proxy type not found", "address", address});
    return kit::New("proxy type not found for address: " + address);
  }
  if (logger_) {
    logger_->Debug({kTag, "GetKrbNegotiateToken parameters", "service", service, "proxyType", proxyType, "job_id",
                    JobID});
  }
  auto body = kit::json::Marshal(KrbNegotiateRequest{JobID, proxyType, service});
  if (!body.ok()) {
    call.fail("GetKrbNegotiateToken marshalling failed", body.error());
    return body.error();
  }
  auto m = call.run("get_krb_negotiate_token", *body, "GetKrbNegotiateToken request failed",
                    "GetKrbNegotiateToken read response failed");
  if (!m.ok()) return m.error();
  types::KrbNegotiateToken out;
  auto tok = call.take(*m, "negotiateToken");
  if (!tok.ok()) return tok.error();
  auto gss = call.take(*m, "gssapi");
  if (!gss.ok()) return gss.error();
  auto cookie = call.take(*m, "cookie");
  if (!cookie.ok()) return cookie.error();
  out.Token = *tok;
  out.GSSAPI = *gss;
  out.Cookie = *cookie;
  if (logger_) {
    logger_->Info({kTag, "GetKrbNegotiateToken decrypted successful", "cookie", kSecretPlaceholder, "job_id", JobID});
  }
  return out;
}

}  // namespace proxyutil
