// The settings records and the stores made from them.
#include <vector>

#include "awsdl/credentials.h"
#include "awsdl/s3storage.h"
#include "azuredl/azurestorage.h"
#include "azuredl/identity.h"
#include "cloudcopy.h"
#include "kit/base64.h"

namespace cloudstorage {
namespace {

std::string Retry(const std::shared_ptr<spec::RetryParams>& p) {
  if (!p) return "<nil>";
  return "{Timeout: " + std::to_string(p->Timeout.count()) + "ms, MaxAttempts: " + std::to_string(p->MaxAttempts) +
         ", MaxBackoff: " + std::to_string(p->MaxBackoff.count()) + "ms}";
}

kit::Error Invalid(const std::vector<std::string>& texts) {
  if (texts.empty()) return kit::Error();
  std::string t = "invalid config arguments:\n";
  for (size_t i = 0; i < texts.size(); ++i) t += (i ? ",\n" : "") + texts[i];
  return kit::New(t);
}

// Keys are cleaned like paths, so a ".." in the prefix would reach another
// copy's keys.
bool UnsafePrefix(const std::string& prefix) {
  if (prefix.find('\0') != std::string::npos) return true;
  size_t start = 0;
  while (start <= prefix.size()) {
    size_t end = prefix.find('/', start);
    if (end == std::string::npos) end = prefix.size();
    if (prefix.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

constexpr const char* kUnsafePrefix = "prefix can not hold a \"..\" element or a zero byte";

}  // namespace

std::string Redacted(const AWSConfig& c) {
  return "{Logger: " + std::string(c.Logger ? "set" : "<nil>") + ", BucketName: " + c.BucketName +
         ", Prefix: " + c.Prefix + ", RetryParams: " + Retry(c.RetryParams) + "}";
}

std::string Redacted(const AzureConfig& c) {
  return "{Logger: " + std::string(c.Logger ? "set" : "<nil>") + ", AuthType: " + std::to_string(c.AuthType) +
         ", ServiceURL: " + c.ServiceURL + ", StorageAccountName: " + c.StorageAccountName +
         ", StorageAccountKey: " + (c.StorageAccountKey.empty() ? "" : "[redacted]") +
         ", ContainerName: " + c.ContainerName + ", Prefix: " + c.Prefix + ", RetryParams: " + Retry(c.RetryParams) +
         ", DeleteWorkerCount: " + std::to_string(c.DeleteWorkerCount) + "}";
}

void setDefaultRetryParams(std::shared_ptr<spec::RetryParams>& p) {
  if (!p) p = std::make_shared<spec::RetryParams>();
  if (p->Timeout.count() <= 0) p->Timeout = kDefaultTimeout;
  if (p->MaxAttempts <= 0) p->MaxAttempts = kDefaultMaxAttempts;
  if (p->MaxBackoff.count() <= 0) p->MaxBackoff = kDefaultMaxBackoff;
}

void setDefaultConfig(AzureConfig& c) {
  if (c.DeleteWorkerCount == 0) c.DeleteWorkerCount = kDefaultDeleteWorkerCount;
}

kit::Error validateAWSConfig(const AWSConfig* c) {
  if (!c) return kit::New("config can not be nil");
  std::vector<std::string> texts;
  if (!c->Logger) texts.emplace_back("logger can not be nil");
  if (c->BucketName.empty()) texts.emplace_back("bucket name can not be empty");
  if (UnsafePrefix(c->Prefix)) texts.emplace_back(kUnsafePrefix);
  return Invalid(texts);
}

kit::Error validateConfig(const AzureConfig* c) {
  if (!c) return kit::New("config can not be nil");
  std::vector<std::string> texts;
  if (!c->Logger) texts.emplace_back("logger can not be nil");
  if (c->ContainerName.empty()) texts.emplace_back("container name can not be nil");
  if (c->ServiceURL.empty()) texts.emplace_back("service URL can not be nil");
  if (c->AuthType == spec::AzureAuthTypeAccountKey) {
    if (c->StorageAccountName.empty()) {
      texts.emplace_back("storage account name can not be nil when using account key authentication");
    }
    if (c->StorageAccountKey.empty()) {
      texts.emplace_back("storage account key can not be nil when using account key authentication");
    }
  }
  if (UnsafePrefix(c->Prefix)) texts.emplace_back(kUnsafePrefix);
  return Invalid(texts);
}

kit::Result<std::shared_ptr<spec::CloudStorageDL>> createAWSStorage(const AWSConfig* in) {
  if (kit::Error e = validateAWSConfig(in)) return e;
  AWSConfig c = *in;
  setDefaultRetryParams(c.RetryParams);

  awsdl::S3Config s3;
  s3.HTTP.RequestTimeout = c.RetryParams->Timeout;
  s3.MaxAttempts = c.RetryParams->MaxAttempts;
  s3.MaxBackoff = c.RetryParams->MaxBackoff;
  awsdl::ClientSettings settings = awsdl::LoadClientSettings();
  if (settings.Region.empty()) {
    return kit::Wrap(kit::New("no region: set AWS_REGION or the profile's region"), "failed to load aws config");
  }
  s3.Region = settings.Region;
  s3.Endpoint = settings.Endpoint.empty() ? "https://s3." + settings.Region + ".amazonaws.com" : settings.Endpoint;
  if (s3.Endpoint.find("://") == std::string::npos) {
    return kit::Wrap(kit::New("endpoint " + s3.Endpoint + " is not an http(s) URL"), "failed to load aws config");
  }
  s3.Creds = awsdl::DefaultCredentialChain();
  // Path-style addressing is the only one the client speaks.
  auto client = std::make_shared<awsdl::S3Client>(std::move(s3));
  return awsdl::NewS3Storage(c.Logger, std::move(client), c.BucketName);
}

kit::Result<std::shared_ptr<spec::CloudStorageDL>> createAzureStorage(const AzureConfig* in) {
  if (kit::Error e = validateConfig(in)) return e;
  AzureConfig c = *in;
  setDefaultConfig(c);
  setDefaultRetryParams(c.RetryParams);

  azuredl::BlobClientOptions o;
  o.ServiceURL = c.ServiceURL;
  o.HTTP.RequestTimeout = c.RetryParams->Timeout;
  o.MaxRetries = c.RetryParams->MaxAttempts;
  o.MaxRetryDelay = c.RetryParams->MaxBackoff;
  o.RetryDelay = std::min(o.RetryDelay, o.MaxRetryDelay);

  kit::Result<std::shared_ptr<azuredl::BlobClient>> client = kit::New("unsupported authentication type");
  if (c.AuthType == spec::AzureAuthTypeIMDS) {
    // Makes no request: the first token is fetched with the first call.
    auto cred = std::make_shared<azuredl::ManagedIdentityCredential>();
    o.Token = azuredl::FromIdentity(cred);
    client = azuredl::BlobClient::New(std::move(o));
    if (!client.ok()) return kit::Wrap(client.error(), "failed to create service client with managed identity");
  } else if (c.AuthType == spec::AzureAuthTypeAccountKey) {
    auto key = kit::Base64Decode(c.StorageAccountKey);
    if (!key.ok() || key->empty()) {
      return kit::Wrap(kit::New("the storage account key is not base64"), "failed to create shared key credential");
    }
    o.SharedKey = {c.StorageAccountName, c.StorageAccountKey};
    client = azuredl::BlobClient::New(std::move(o));
    if (!client.ok()) return kit::Wrap(client.error(), "failed to create service client");
  } else {
    return client.error();
  }

  auto store = azuredl::NewAzureStorage(*client, c.ContainerName, c.DeleteWorkerCount, c.Logger);
  if (kit::Error e = store->CreateContainer()) {
    return kit::Wrap(e, "failed to create container " + c.ContainerName);
  }
  return store;
}

kit::Result<std::shared_ptr<spec::HCBL>> NewAWSHCBL(const AWSConfig* c) {
  auto s = createAWSStorage(c);
  if (!s.ok()) return kit::Wrap(s.error(), "failed to create aws s3 storage");
  return NewHCBL(*s, c->Prefix);
}

kit::Result<std::shared_ptr<spec::FileSyncerBL>> NewAWSFileSyncerBL(const AWSConfig* c) {
  auto s = createAWSStorage(c);
  if (!s.ok()) return kit::Wrap(s.error(), "failed to create aws s3 storage");
  return NewFileSyncerBL(*s, c->Prefix);
}

kit::Result<std::shared_ptr<spec::HCBL>> NewAzureHCBL(const AzureConfig* c) {
  auto s = createAzureStorage(c);
  if (!s.ok()) return kit::Wrap(s.error(), "failed to create azure storage");
  return NewHCBL(*s, c->Prefix);
}

kit::Result<std::shared_ptr<spec::FileSyncerBL>> NewAzureFileSyncerBL(const AzureConfig* c) {
  auto s = createAzureStorage(c);
  if (!s.ok()) return s.error();
  return NewFileSyncerBL(*s, c->Prefix);
}

}  // namespace cloudstorage
