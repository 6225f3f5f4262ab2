// A small Azure Blob client of our own over the service's libcurl layer:
// shared-key signing or bearer tokens of the managed identity, one fixed
// x-ms-version, retries (MaxRetries after the first try) with capped
// exponential back-off on the kit clock, and errors typed by the service's
// error code. XML answers go through pugixml with DTDs refused. Keys, tokens,
// Authorization headers and signed queries never reach a log line or an
// error text; a signed or bearer request goes over plain HTTP only to a
// loopback address.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/request.h"
#include "kit/error.h"
#include "kit/result.h"
#include "spec.h"

namespace azuredl {

class ManagedIdentityCredential;

// The authentication kinds of the settings.
using spec::AzureAuthTypeAccountKey;
using spec::AzureAuthTypeIMDS;

struct SharedKeyCredential {
  std::string AccountName;
  std::string AccountKey;  // base64, as the portal shows it
};

// Gives a bearer token for "https://storage.azure.com/".
using TokenSource = std::function<kit::Result<std::string>()>;

struct BlobClientOptions {
  std::string ServiceURL;  // scheme://host[:port][/account]/ (path style for the emulator)
  SharedKeyCredential SharedKey;  // used when AccountKey is set
  TokenSource Token;              // otherwise
  utils::HTTPOptions HTTP;        // HTTP.RequestTimeout is the time-out of one try
  int MaxRetries = 3;             // retries after the first try
  std::chrono::milliseconds RetryDelay{4'000};
  std::chrono::milliseconds MaxRetryDelay{60'000};
};

// The options for a log line: the key shows as "[redacted]".
std::string Redacted(const BlobClientOptions& o);

// A token source over a managed-identity credential.
TokenSource FromIdentity(std::shared_ptr<ManagedIdentityCredential> cred);

// An error answer of the service, typed by x-ms-error-code (or the XML Code).
class BlobError : public kit::ErrorValue {
 public:
  BlobError(std::string op, long status, std::string code, std::string message)
      : op_(std::move(op)), status_(status), code_(std::move(code)), message_(std::move(message)) {}
  std::string Text() const override;
  long Status() const { return status_; }
  const std::string& Code() const { return code_; }

 private:
  std::string op_;
  long status_;
  std::string code_, message_;
};

// True when err (or a cause) is a service answer with this error code.
bool HasErrorCode(const kit::Error& err, std::string_view code);

struct BlobListPage {
  std::vector<std::string> Names;
  std::string NextMarker;
};

struct RangeResult {
  std::string ETag;
  uint64_t Total = 0;
  uint64_t Written = 0;
};

// Reads one List Blobs answer; a name outside prefix, a DOCTYPE or
// malformed XML is an error.
kit::Result<BlobListPage> ParseListPage(std::string_view body, const std::string& prefix);

class BlobClient {
 public:
  // Checks the URL and the credential; makes no request.
  static kit::Result<std::shared_ptr<BlobClient>> New(BlobClientOptions opts);

  kit::Error CreateContainer(const std::string& container);
  kit::Error PutBlob(const std::string& container, const std::string& name, std::string_view body);
  kit::Error PutBlobFromFile(const std::string& container, const std::string& name, int fd, uint64_t offset,
                             uint64_t length);
  // Sends data as block `blockID` (base64) with its Content-MD5.
  kit::Error PutBlock(const std::string& container, const std::string& name, const std::string& blockID,
                      std::string_view data);
  kit::Error PutBlockList(const std::string& container, const std::string& name, const std::vector<std::string>& ids);
  kit::Result<std::string> GetBlob(const std::string& container, const std::string& name, size_t limit);
  // Writes bytes [from, to] of the blob at `offset` of fd (x-ms-range);
  // ifMatch guards against a replaced blob.
  kit::Result<RangeResult> GetRangeToFile(const std::string& container, const std::string& name, uint64_t from,
                                          uint64_t to, const std::string& ifMatch, int fd, uint64_t offset);
  // Size and ETag (HEAD).
  kit::Result<RangeResult> GetProperties(const std::string& container, const std::string& name);
  kit::Error DeleteBlob(const std::string& container, const std::string& name);
  // One page of the flat listing; maxResults 0 leaves the service's default.
  kit::Result<BlobListPage> ListBlobs(const std::string& container, const std::string& prefix,
                                      const std::string& marker, int maxResults = 0);

  // HTTP requests sent (every try counts); for tests.
  uint64_t RequestsSent() const { return sent_->load(); }

 private:
  explicit BlobClient(BlobClientOptions opts);
  struct Call;
  kit::Result<utils::HTTPResult> send(Call& c);
  BlobClientOptions opts_;
  std::string origin_, basePath_;  // "scheme://host:port", "/account" or ""
  std::shared_ptr<std::atomic<uint64_t>> sent_;
};

}  // namespace azuredl
