// A small S3 client of our own: path-style URLs, SigV4 header signing with
// the payload hash of every body, retries with capped full-jitter back-off on
// the kit clock, XML answers read with pugixml (a DOCTYPE is refused).
// Secrets (keys, tokens, Authorization headers) never reach a log line or an
// error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awsdl/sigv4.h"
#include "httpclient/request.h"
#include "kit/error.h"
#include "kit/result.h"

namespace awsdl {

// Gives the credentials to sign with (a chain, a fixed pair, a refresher).
using CredentialSource = std::function<kit::Result<Credentials>()>;

struct S3Config {
  std::string Endpoint;  // scheme://host[:port], no path
  std::string Region;
  CredentialSource Creds;
  utils::HTTPOptions HTTP;  // HTTP.RequestTimeout is the per-request `Timeout`
  int MaxAttempts = 3;      // attempts in all
  std::chrono::milliseconds MaxBackoff{20'000};
  std::chrono::milliseconds BaseBackoff{100};
};

// An error answer of S3, typed by its XML code ("NoSuchKey", "NotFound" for
// a HEAD 404, "SlowDown", ...).
class S3Error : public kit::ErrorValue {
 public:
  S3Error(std::string op, long status, std::string code, std::string message)
      : op_(std::move(op)), status_(status), code_(std::move(code)), message_(std::move(message)) {}
  std::string Text() const override;
  long Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  std::string op_;
  long status_;
  std::string code_, message_;
};

// True when err (or a cause) is S3's no-such-key or not-found answer.
bool IsNotFound(const kit::Error& err);

struct ObjectInfo {
  uint64_t Size = 0;
  std::string ETag;
};

struct ListPage {
  std::vector<std::string> Keys;  // decoded
  std::string NextContinuationToken;
  bool Truncated = false;
};

struct DeleteFailure {
  std::string Key, Code, Message;
};

class S3Client {
 public:
  explicit S3Client(S3Config cfg);

  kit::Result<std::string> GetObject(const std::string& bucket, const std::string& key, size_t limit);
  // Writes bytes [from, to] (inclusive) of the object at `offset` of fd; gives
  // the object's ETag and total size from Content-Range. `ifMatch` guards
  // against a replaced object.
  struct RangeResult {
    std::string ETag;
    uint64_t Total = 0;
    uint64_t Written = 0;
  };
  kit::Result<RangeResult> GetRangeToFile(const std::string& bucket, const std::string& key, uint64_t from,
                                          uint64_t to, const std::string& ifMatch, int fd, uint64_t offset);
  kit::Result<ObjectInfo> HeadObject(const std::string& bucket, const std::string& key);
  kit::Error PutObject(const std::string& bucket, const std::string& key, std::string_view body);
  kit::Error PutObjectFromFile(const std::string& bucket, const std::string& key, int fd, uint64_t offset,
                               uint64_t length);
  kit::Error DeleteObject(const std::string& bucket, const std::string& key);
  kit::Error CreateBucket(const std::string& bucket);
  kit::Result<ListPage> ListObjectsV2(const std::string& bucket, const std::string& prefix,
                                      const std::string& continuation);
  // Quiet mode: only the keys that failed come back. At most 1000 keys.
  kit::Result<std::vector<DeleteFailure>> DeleteObjects(const std::string& bucket,
                                                        const std::vector<std::string>& keys);

  kit::Result<std::string> CreateMultipartUpload(const std::string& bucket, const std::string& key);
  kit::Result<std::string> UploadPart(const std::string& bucket, const std::string& key, const std::string& uploadID,
                                      int partNumber, int fd, uint64_t offset, uint64_t length);
  kit::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadID,
                                     const std::vector<std::string>& etags);
  kit::Error AbortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadID);

  // Number of HTTP requests sent (every attempt counts); for tests.
  uint64_t RequestsSent() const;

 private:
  struct Call;
  kit::Result<utils::HTTPResult> send(Call& call);
  S3Config cfg_;
  std::string scheme_, host_;
  std::shared_ptr<std::atomic<uint64_t>> sent_;
};

}  // namespace awsdl
