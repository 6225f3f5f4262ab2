#include "azuredl/blobclient.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>
#include <random>
#include <set>

#include "azuredl/identity.h"
#include "azuredl/sharedkey.h"
#include "common/cloudutil.h"
#include "kit/base64.h"
#include "kit/clock.h"

namespace azuredl {
namespace {

std::string HTTPDate(kit::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool RetryableStatus(long s) { return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

std::string FirstLine(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

}  // namespace

std::string BlobError::Text() const {
  std::string t = op_ + ": status " + std::to_string(status_);
  if (!code_.empty()) t += ", " + code_;
  if (!message_.empty()) t += ": " + message_;
  return t;
}

bool HasErrorCode(const kit::Error& err, std::string_view code) {
  const BlobError* e = kit::As<BlobError>(err);
  return e && e->Code() == code;
}

std::string Redacted(const BlobClientOptions& o) {
  std::string auth = !o.SharedKey.AccountKey.empty()
                         ? "shared key (account " + o.SharedKey.AccountName + ", key [redacted])"
                         : (o.Token ? "bearer token" : "none");
  return "ServiceURL=" + o.ServiceURL + " Auth=" + auth + " TryTimeoutMs=" +
         std::to_string(o.HTTP.RequestTimeout.count()) + " MaxRetries=" + std::to_string(o.MaxRetries) +
         " MaxRetryDelayMs=" + std::to_string(o.MaxRetryDelay.count());
}

TokenSource FromIdentity(std::shared_ptr<ManagedIdentityCredential> cred) {
  return [cred = std::move(cred)] { return cred->Token(); };
}

struct BlobClient::Call {
  std::string op, method, container, name;
  std::vector<std::pair<std::string, std::string>> query = {};
  utils::Headers extra = {};
  std::string_view body = {};
  int fd = -1;
  uint64_t off = 0, len = 0;
  int outFd = -1;
  uint64_t outOff = 0;
  size_t limit = 1 << 20;
};

BlobClient::BlobClient(BlobClientOptions opts)
    : opts_(std::move(opts)), sent_(std::make_shared<std::atomic<uint64_t>>(0)) {}

kit::Result<std::shared_ptr<BlobClient>> BlobClient::New(BlobClientOptions opts) {
  const std::string u = opts.ServiceURL;
  auto p = u.find("://");
  if (p == std::string::npos || (u.substr(0, p) != "http" && u.substr(0, p) != "https")) {
    return kit::New("service URL must be an http or https URL");
  }
  if (u.find_first_of("?#", p) != std::string::npos) return kit::New("service URL must not carry a query");
  if (!opts.SharedKey.AccountKey.empty()) {
    if (opts.SharedKey.AccountName.empty()) return kit::New("shared key without an account name");
    auto k = kit::Base64Decode(opts.SharedKey.AccountKey);
    if (!k.ok() || k->empty()) return kit::New("the storage account key is not base64");
  } else if (!opts.Token) {
    return kit::New("no credential: neither a shared key nor a token source");
  }
  if (opts.MaxRetries < 0) opts.MaxRetries = 0;
  std::shared_ptr<BlobClient> c(new BlobClient(std::move(opts)));
  auto slash = u.find('/', p + 3);
  c->origin_ = u.substr(0, slash);
  c->basePath_ = slash == std::string::npos ? "" : u.substr(slash);
  while (!c->basePath_.empty() && c->basePath_.back() == '/') c->basePath_.pop_back();
  return c;
}

kit::Result<utils::HTTPResult> BlobClient::send(Call& c) {
  if (origin_.starts_with("http://") && !utils::IsLoopbackURL(origin_)) {
    return kit::New(c.op + ": refusing to send an authorised request over plain HTTP to a non-loopback address");
  }
  std::string path = basePath_ + "/" + PercentEncode(c.container, false);
  if (!c.name.empty()) path += "/" + PercentEncode(c.name, true);
  std::string query;
  for (const auto& [k, v] : c.query) {
    query += (query.empty() ? "?" : "&") + PercentEncode(k, false) + "=" + PercentEncode(v, false);
  }
  const std::string url = origin_ + path + query;
  const uint64_t bodyLen = c.fd >= 0 ? c.len : c.body.size();
  std::mt19937_64 rng(std::random_device{}());

  kit::Result<utils::HTTPResult> last = kit::New(c.op + ": no attempt made");
  for (int attempt = 0; attempt <= opts_.MaxRetries; ++attempt) {
    if (attempt > 0) {
      int64_t d = opts_.RetryDelay.count() << std::min(attempt - 1, 20);
      std::uniform_int_distribution<int64_t> jitter(d * 8 / 10, d * 12 / 10);
      kit::Sleep(std::chrono::milliseconds(std::min<int64_t>(jitter(rng), opts_.MaxRetryDelay.count())));
    }
    utils::HTTPRequest req;
    req.Method = c.method;
    req.URL = url;
    req.Header = {{"x-ms-version", kAPIVersion}, {"x-ms-date", HTTPDate(kit::Now())}};
    for (const auto& h : c.extra) req.Header.push_back(h);
    if (!opts_.SharedKey.AccountKey.empty()) {
      SharedKeyRequest sk{c.method, path, c.query, req.Header, bodyLen};
      auto sig = SignString(opts_.SharedKey.AccountKey, StringToSign(opts_.SharedKey.AccountName, sk));
      if (!sig.ok()) return kit::Wrap(sig.error(), c.op);
      req.Header.emplace_back("Authorization", "SharedKey " + opts_.SharedKey.AccountName + ":" + *sig);
    } else {
      auto tok = opts_.Token();
      if (!tok.ok()) return kit::Wrap(tok.error(), c.op + ": no bearer token");
      req.Header.emplace_back("Authorization", "Bearer " + *tok);
    }
    req.Body = c.body;
    req.BodyFd = c.fd;
    req.BodyOffset = c.off;
    req.BodyLength = c.len;
    req.OutFd = c.outFd;
    req.OutOffset = c.outOff;
    utils::HTTPOptions hopts = opts_.HTTP;
    hopts.MaxResponseBytes = c.limit;
    sent_->fetch_add(1);
    auto res = utils::Perform(req, hopts);
    if (!res.ok()) {
      last = kit::Wrap(res.error(), c.op);
      auto* t = kit::As<utils::TransportError>(res.error());
      if (t && t->Retryable()) continue;
      return last;
    }
    if (res->StatusCode >= 200 && res->StatusCode < 300) return res;
    std::string code = res->HeaderValue("x-ms-error-code"), message;
    if (!res->Body.empty()) {
      pugi::xml_document doc;
      if (kit::Error perr = cloudstorage::ParseXML(res->Body, doc, c.op)) {
        message = perr.Text();
      } else {
        if (code.empty()) code = doc.child("Error").child_value("Code");
        message = FirstLine(doc.child("Error").child_value("Message"));
      }
    } else if (code.empty()) {
      message = "error answer without a body";
    }
    last = kit::Make<BlobError>(c.op, res->StatusCode, code, message);
    if (RetryableStatus(res->StatusCode)) continue;
    return last;
  }
  return last;
}

kit::Error BlobClient::CreateContainer(const std::string& container) {
  Call c{"CreateContainer", "PUT", container, ""};
  c.query = {{"restype", "container"}};
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error BlobClient::PutBlob(const std::string& container, const std::string& name, std::string_view body) {
  Call c{"PutBlob", "PUT", container, name};
  c.extra = {{"x-ms-blob-type", "BlockBlob"}};
  c.body = body;
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error BlobClient::PutBlobFromFile(const std::string& container, const std::string& name, int fd, uint64_t offset,
                                       uint64_t length) {
  Call c{"PutBlob", "PUT", container, name};
  c.extra = {{"x-ms-blob-type", "BlockBlob"}};
  c.fd = fd;
  c.off = offset;
  c.len = length;
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error BlobClient::PutBlock(const std::string& container, const std::string& name, const std::string& blockID,
                                std::string_view data) {
  Call c{"PutBlock", "PUT", container, name};
  c.query = {{"comp", "block"}, {"blockid", blockID}};
  c.extra = {{"Content-MD5", cloudstorage::MD5Base64(data)}};
  c.body = data;
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error BlobClient::PutBlockList(const std::string& container, const std::string& name,
                                    const std::vector<std::string>& ids) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const auto& id : ids) body += "<Latest>" + cloudstorage::XMLEscape(id) + "</Latest>";
  body += "</BlockList>";
  Call c{"PutBlockList", "PUT", container, name};
  c.query = {{"comp", "blocklist"}};
  c.extra = {{"Content-Type", "application/xml"}, {"Content-MD5", cloudstorage::MD5Base64(body)}};
  c.body = body;
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Result<std::string> BlobClient::GetBlob(const std::string& container, const std::string& name, size_t limit) {
  Call c{"GetBlob", "GET", container, name};
  c.limit = limit;
  auto r = send(c);
  if (!r.ok()) return r.error();
  return std::move(r->Body);
}

kit::Result<RangeResult> BlobClient::GetRangeToFile(const std::string& container, const std::string& name,
                                                    uint64_t from, uint64_t to, const std::string& ifMatch, int fd,
                                                    uint64_t offset) {
  Call c{"GetBlob", "GET", container, name};
  c.extra.emplace_back("x-ms-range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
  if (!ifMatch.empty()) c.extra.emplace_back("If-Match", ifMatch);
  c.outFd = fd;
  c.outOff = offset;
  auto r = send(c);
  if (!r.ok()) return r.error();
  RangeResult out;
  out.ETag = r->HeaderValue("etag");
  out.Written = r->BodyBytes;
  if (r->StatusCode == 206) {
    std::string cr = r->HeaderValue("content-range");  // "bytes a-b/total"
    unsigned long long a = 0, b = 0, total = 0;
    if (std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3 || a != from || b < a ||
        b - a + 1 != r->BodyBytes || b >= total || (b != to && b != total - 1)) {
      return kit::New("GetBlob: Content-Range \"" + cr + "\" disagrees with the requested range");
    }
    out.Total = total;
  } else {
    // 200: the whole blob, which only a first range may get.
    if (from != 0) return kit::New("GetBlob: whole blob returned for a later range");
    out.Total = r->BodyBytes;
  }
  return out;
}

kit::Result<RangeResult> BlobClient::GetProperties(const std::string& container, const std::string& name) {
  Call c{"GetBlobProperties", "HEAD", container, name};
  auto r = send(c);
  if (!r.ok()) return r.error();
  RangeResult out;
  out.ETag = r->HeaderValue("etag");
  out.Total = std::strtoull(r->HeaderValue("content-length").c_str(), nullptr, 10);
  return out;
}

kit::Error BlobClient::DeleteBlob(const std::string& container, const std::string& name) {
  Call c{"DeleteBlob", "DELETE", container, name};
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Result<BlobListPage> BlobClient::ListBlobs(const std::string& container, const std::string& prefix,
                                                const std::string& marker, int maxResults) {
  Call c{"ListBlobs", "GET", container, ""};
  c.query = {{"restype", "container"}, {"comp", "list"}};
  if (!prefix.empty()) c.query.emplace_back("prefix", prefix);
  if (!marker.empty()) c.query.emplace_back("marker", marker);
  if (maxResults > 0) c.query.emplace_back("maxresults", std::to_string(maxResults));
  c.limit = 16 << 20;
  auto r = send(c);
  if (!r.ok()) return r.error();
  return ParseListPage(r->Body, prefix);
}

kit::Result<BlobListPage> ParseListPage(std::string_view body, const std::string& prefix) {
  pugi::xml_document doc;
  if (kit::Error e = cloudstorage::ParseXML(body, doc, "ListBlobs")) return e;
  auto root = doc.child("EnumerationResults");
  if (!root) return kit::New("ListBlobs: answer is not an EnumerationResults");
  BlobListPage page;
  for (auto b : root.child("Blobs").children("Blob")) {
    auto n = b.child("Name");
    std::string name = n.child_value();
    if (std::string_view(n.attribute("Encoded").value()) == "true") {
      auto d = cloudstorage::URLDecode(name, false);
      if (!d.ok()) return kit::Wrap(d.error(), "ListBlobs");
      name = *d;
    }
    if (!name.starts_with(prefix)) return kit::New("ListBlobs: listed name outside the prefix");
    page.Names.push_back(std::move(name));
  }
  page.NextMarker = root.child_value("NextMarker");
  return page;
}

}  // namespace azuredl
