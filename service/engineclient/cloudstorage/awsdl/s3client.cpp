#include "awsdl/s3client.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <pugixml.hpp>
#include <random>

#include "common/cloudutil.h"
#include "kit/base64.h"
#include "kit/clock.h"

namespace awsdl {
namespace {

using cloudstorage::MD5Base64;
using cloudstorage::ParseXML;
using cloudstorage::XMLEscape;

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string AmzDate(kit::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

kit::Result<std::string> FileRangeHash(int fd, uint64_t offset, uint64_t length) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  uint64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - done));
    ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      EVP_MD_CTX_free(ctx);
      return kit::Wrap(r < 0 ? kit::FromErrno(errno) : kit::New("file shorter than expected"), "reading the local file");
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(r));
    done += static_cast<uint64_t>(r);
  }
  unsigned char d[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  return HexOf(d, n);
}

bool RetryableStatus(long s) { return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

bool ThrottleCode(const std::string& c) {
  return c == "SlowDown" || c == "Throttling" || c == "ThrottlingException" || c == "ThrottledException" ||
         c == "RequestThrottled" || c == "RequestThrottledException" || c == "TooManyRequestsException" ||
         c == "RequestLimitExceeded" || c == "BandwidthLimitExceeded" || c == "RequestTimeout" ||
         c == "RequestTimeoutException" || c == "PriorRequestNotComplete" || c == "EC2ThrottledException";
}

}  // namespace

std::string S3Error::Text() const {
  std::string t = op_ + ": status " + std::to_string(status_);
  if (!code_.empty()) t += ", " + code_;
  if (!message_.empty()) t += ": " + message_;
  return t;
}

bool IsNotFound(const kit::Error& err) {
  const S3Error* e = kit::As<S3Error>(err);
  return e && (e->Code() == "NoSuchKey" || e->Code() == "NotFound");
}

struct S3Client::Call {
  std::string op, method, bucket, key;
  std::vector<std::pair<std::string, std::string>> query = {};
  utils::Headers extra = {};
  std::string_view body = {};
  int fd = -1;
  uint64_t off = 0, len = 0;
  std::string payloadHash = kEmptyHash;
  int outFd = -1;
  uint64_t outOff = 0;
  size_t limit = 1 << 20;
};

S3Client::S3Client(S3Config cfg) : cfg_(std::move(cfg)), sent_(std::make_shared<std::atomic<uint64_t>>(0)) {
  auto p = cfg_.Endpoint.find("://");
  scheme_ = p == std::string::npos ? "" : cfg_.Endpoint.substr(0, p);
  host_ = p == std::string::npos ? cfg_.Endpoint : cfg_.Endpoint.substr(p + 3);
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
  if (cfg_.MaxAttempts < 1) cfg_.MaxAttempts = 1;
}

uint64_t S3Client::RequestsSent() const { return sent_->load(); }

kit::Result<utils::HTTPResult> S3Client::send(Call& c) {
  if (scheme_ != "https" && scheme_ != "http") return kit::New(c.op + ": endpoint must be http or https");
  const std::string base = scheme_ + "://" + host_;
  if (scheme_ == "http" && !utils::IsLoopbackURL(base)) {
    return kit::New(c.op + ": refusing to send a signed request over plain HTTP to a non-loopback address");
  }
  std::string path = "/" + URIEncode(c.bucket, true);
  if (!c.key.empty()) path += "/" + URIEncode(c.key, false);
  const std::string query = CanonicalQuery(c.query);
  const std::string url = base + path + (query.empty() ? "" : "?" + query);
  std::mt19937_64 rng(std::random_device{}());

  kit::Result<utils::HTTPResult> last = kit::New(c.op + ": no attempt made");
  for (int attempt = 0; attempt < cfg_.MaxAttempts; ++attempt) {
    if (attempt > 0) {
      auto cap = std::min<int64_t>(cfg_.MaxBackoff.count(), cfg_.BaseBackoff.count() << std::min(attempt, 20));
      std::uniform_int_distribution<int64_t> d(0, std::max<int64_t>(cap, 0));
      kit::Sleep(std::chrono::milliseconds(d(rng)));
    }
    auto creds = cfg_.Creds ? cfg_.Creds() : kit::Result<Credentials>(kit::New("no credential source"));
    if (!creds.ok()) return kit::Wrap(creds.error(), c.op + ": no credentials");
    const std::string date = AmzDate(kit::Now());
    SignRequest sr{c.method, path, c.query, {}, c.payloadHash, date, cfg_.Region, "s3"};
    sr.Headers = {{"host", host_}, {"x-amz-date", date}, {"x-amz-content-sha256", c.payloadHash}};
    if (!creds->SessionToken.empty()) sr.Headers.emplace_back("x-amz-security-token", creds->SessionToken);
    for (const auto& h : c.extra) sr.Headers.push_back(h);
    utils::HTTPRequest req;
    req.Method = c.method;
    req.URL = url;
    req.Header = sr.Headers;
    req.Header.emplace_back("Authorization", Sign(sr, *creds));
    req.Body = c.body;
    req.BodyFd = c.fd;
    req.BodyOffset = c.off;
    req.BodyLength = c.len;
    req.OutFd = c.outFd;
    req.OutOffset = c.outOff;
    utils::HTTPOptions opts = cfg_.HTTP;
    opts.MaxResponseBytes = c.limit;
    sent_->fetch_add(1);
    auto res = utils::Perform(req, opts);
    if (!res.ok()) {
      last = kit::Wrap(res.error(), c.op);
      auto* t = kit::As<utils::TransportError>(res.error());
      if (t && t->Retryable()) continue;
      return last;
    }
    if (res->StatusCode >= 200 && res->StatusCode < 300) {
      // CompleteMultipartUpload can answer 200 with an error document.
      if (c.op == "CompleteMultipartUpload" && res->Body.find("<Error>") != std::string::npos) {
        pugi::xml_document doc;
        if (!ParseXML(res->Body, doc, c.op)) {
          auto e = doc.child("Error");
          std::string code = e.child_value("Code");
          last = kit::Make<S3Error>(c.op, res->StatusCode, code, e.child_value("Message"));
          if (ThrottleCode(code) || code == "InternalError") continue;
          return last;
        }
      }
      return res;
    }
    std::string code, message;
    if (!res->Body.empty()) {
      pugi::xml_document doc;
      if (kit::Error perr = ParseXML(res->Body, doc, c.op)) {
        message = perr.Text();
      } else {
        code = doc.child("Error").child_value("Code");
        message = doc.child("Error").child_value("Message");
      }
    } else if (c.method == "HEAD" && res->StatusCode == 404) {
      code = "NotFound";
    } else {
      message = "error answer without a body";
    }
    last = kit::Make<S3Error>(c.op, res->StatusCode, code, message);
    if (RetryableStatus(res->StatusCode) || ThrottleCode(code)) continue;
    return last;
  }
  return last;
}

kit::Result<std::string> S3Client::GetObject(const std::string& bucket, const std::string& key, size_t limit) {
  Call c{"GetObject", "GET", bucket, key};
  c.limit = limit;
  auto r = send(c);
  if (!r.ok()) return r.error();
  return std::move(r->Body);
}

kit::Result<S3Client::RangeResult> S3Client::GetRangeToFile(const std::string& bucket, const std::string& key,
                                                            uint64_t from, uint64_t to, const std::string& ifMatch,
                                                            int fd, uint64_t offset) {
  Call c{"GetObject", "GET", bucket, key};
  c.extra.emplace_back("range", "bytes=" + std::to_string(from) + "-" + std::to_string(to));
  if (!ifMatch.empty()) c.extra.emplace_back("if-match", ifMatch);
  c.outFd = fd;
  c.outOff = offset;
  auto r = send(c);
  if (!r.ok()) return r.error();
  RangeResult out;
  out.ETag = r->HeaderValue("etag");
  out.Written = r->BodyBytes;
  std::string cr = r->HeaderValue("content-range");  // "bytes a-b/total"
  unsigned long long a = 0, b = 0, total = 0;
  if (r->StatusCode == 206) {
    if (std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &total) != 3 || a != from || b < a ||
        b - a + 1 != r->BodyBytes || b >= total || (b != to && b != total - 1)) {
      return kit::New("GetObject: Content-Range \"" + cr + "\" disagrees with the requested range");
    }
    out.Total = total;
  } else {
    // 200: the whole object (also what an empty object answers to a range).
    if (from != 0) return kit::New("GetObject: whole object returned for a later range");
    out.Total = r->BodyBytes;
  }
  return out;
}

kit::Result<ObjectInfo> S3Client::HeadObject(const std::string& bucket, const std::string& key) {
  Call c{"HeadObject", "HEAD", bucket, key};
  auto r = send(c);
  if (!r.ok()) return r.error();
  ObjectInfo info;
  info.ETag = r->HeaderValue("etag");
  info.Size = std::strtoull(r->HeaderValue("content-length").c_str(), nullptr, 10);
  return info;
}

kit::Error S3Client::PutObject(const std::string& bucket, const std::string& key, std::string_view body) {
  Call c{"PutObject", "PUT", bucket, key};
  c.body = body;
  c.payloadHash = SHA256Hex(body);
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error S3Client::PutObjectFromFile(const std::string& bucket, const std::string& key, int fd, uint64_t offset,
                                       uint64_t length) {
  Call c{"PutObject", "PUT", bucket, key};
  auto h = FileRangeHash(fd, offset, length);
  if (!h.ok()) return kit::Wrap(h.error(), "PutObject");
  c.payloadHash = *h;
  c.fd = fd;
  c.off = offset;
  c.len = length;
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error S3Client::DeleteObject(const std::string& bucket, const std::string& key) {
  Call c{"DeleteObject", "DELETE", bucket, key};
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error S3Client::CreateBucket(const std::string& bucket) {
  Call c{"CreateBucket", "PUT", bucket, ""};
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Result<ListPage> S3Client::ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                              const std::string& continuation) {
  Call c{"ListObjectsV2", "GET", bucket, ""};
  c.query = {{"list-type", "2"}, {"encoding-type", "url"}, {"prefix", prefix}};
  if (!continuation.empty()) c.query.emplace_back("continuation-token", continuation);
  c.limit = 16 << 20;
  auto r = send(c);
  if (!r.ok()) return r.error();
  pugi::xml_document doc;
  if (kit::Error e = ParseXML(r->Body, doc, c.op)) return e;
  auto root = doc.child("ListBucketResult");
  if (!root) return kit::New("ListObjectsV2: answer is not a ListBucketResult");
  const bool encoded = std::string(root.child_value("EncodingType")) == "url";
  ListPage page;
  for (auto item : root.children("Contents")) {
    std::string k = item.child_value("Key");
    if (encoded) {
      auto d = cloudstorage::URLDecode(k, true);
      if (!d.ok()) return kit::Wrap(d.error(), "ListObjectsV2");
      k = *d;
    }
    if (!k.starts_with(prefix)) return kit::New("ListObjectsV2: listed key outside the prefix");
    page.Keys.push_back(std::move(k));
  }
  page.Truncated = std::string(root.child_value("IsTruncated")) == "true";
  page.NextContinuationToken = root.child_value("NextContinuationToken");
  if (page.Truncated && page.NextContinuationToken.empty()) {
    return kit::New("ListObjectsV2: truncated page without a continuation token");
  }
  if (!page.Truncated) page.NextContinuationToken.clear();
  return page;
}

kit::Result<std::vector<DeleteFailure>> S3Client::DeleteObjects(const std::string& bucket,
                                                                const std::vector<std::string>& keys) {
  if (keys.size() > 1000) return kit::New("DeleteObjects: more than 1000 keys");
  std::string body = "<Delete><Quiet>true</Quiet>";
  for (const auto& k : keys) body += "<Object><Key>" + XMLEscape(k) + "</Key></Object>";
  body += "</Delete>";
  Call c{"DeleteObjects", "POST", bucket, ""};
  c.query = {{"delete", ""}};
  c.body = body;
  c.payloadHash = SHA256Hex(body);
  c.extra = {{"content-md5", MD5Base64(body)}, {"content-type", "application/xml"}};
  auto r = send(c);
  if (!r.ok()) return r.error();
  pugi::xml_document doc;
  if (kit::Error e = ParseXML(r->Body, doc, c.op)) return e;
  auto root = doc.child("DeleteResult");
  if (!root) return kit::New("DeleteObjects: answer is not a DeleteResult");
  std::vector<DeleteFailure> failed;
  for (auto e : root.children("Error")) failed.push_back({e.child_value("Key"), e.child_value("Code"), e.child_value("Message")});
  return failed;
}

kit::Result<std::string> S3Client::CreateMultipartUpload(const std::string& bucket, const std::string& key) {
  Call c{"CreateMultipartUpload", "POST", bucket, key};
  c.query = {{"uploads", ""}};
  auto r = send(c);
  if (!r.ok()) return r.error();
  pugi::xml_document doc;
  if (kit::Error e = ParseXML(r->Body, doc, c.op)) return e;
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) return kit::New("CreateMultipartUpload: answer without an UploadId");
  return id;
}

kit::Result<std::string> S3Client::UploadPart(const std::string& bucket, const std::string& key,
                                              const std::string& uploadID, int partNumber, int fd, uint64_t offset,
                                              uint64_t length) {
  Call c{"UploadPart", "PUT", bucket, key};
  c.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadID}};
  auto h = FileRangeHash(fd, offset, length);
  if (!h.ok()) return kit::Wrap(h.error(), "UploadPart");
  c.payloadHash = *h;
  c.fd = fd;
  c.off = offset;
  c.len = length;
  auto r = send(c);
  if (!r.ok()) return r.error();
  std::string etag = r->HeaderValue("etag");
  if (etag.empty()) return kit::New("UploadPart: answer without an ETag");
  return etag;
}

kit::Error S3Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                             const std::string& uploadID, const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i) {
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + XMLEscape(etags[i]) +
            "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Call c{"CompleteMultipartUpload", "POST", bucket, key};
  c.query = {{"uploadId", uploadID}};
  c.body = body;
  c.payloadHash = SHA256Hex(body);
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

kit::Error S3Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                          const std::string& uploadID) {
  Call c{"AbortMultipartUpload", "DELETE", bucket, key};
  c.query = {{"uploadId", uploadID}};
  auto r = send(c);
  return r.ok() ? kit::Error() : r.error();
}

}  // namespace awsdl
