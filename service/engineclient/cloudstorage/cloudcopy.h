// The cloud copy of hash-cache files and restore checkpoints: the settings
// records, the stores made from them, and the two front objects.
//
// Keys inside the bucket or container (joined with "/" and cleaned like a
// path, so an empty prefix adds nothing):
//   hash-cache file   prefix/hcache/<cloud file name>   the file
//   dirty marker      prefix/dirty/<cloud file name>    the local path, no terminator
//   synced file       prefix/<cloud file name>          the file
// A cloud file name is a relative path of plain elements; anything else is
// refused before a request, so no key leaves the prefix and no download
// lands outside its destination folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kit/error.h"
#include "kit/result.h"
#include "logger/logger.h"
#include "spec.h"

namespace cloudstorage {

inline constexpr std::chrono::seconds kDefaultTimeout{1800};
inline constexpr int32_t kDefaultMaxAttempts = 15;
inline constexpr std::chrono::seconds kDefaultMaxBackoff{60};
inline constexpr uint32_t kDefaultDeleteWorkerCount = 10;

struct AWSConfig {
  std::shared_ptr<logger::Logger> Logger;
  std::string BucketName;
  std::string Prefix;
  std::shared_ptr<spec::RetryParams> RetryParams;  // may be absent
};

struct AzureConfig {
  std::shared_ptr<logger::Logger> Logger;
  uint8_t AuthType = spec::AzureAuthTypeIMDS;
  std::string ServiceURL;  // any http(s) URL, a loopback path-style emulator URL included
  std::string StorageAccountName;
  std::string StorageAccountKey;  // a secret: printed redacted
  std::string ContainerName;
  std::string Prefix;
  std::shared_ptr<spec::RetryParams> RetryParams;  // may be absent
  uint32_t DeleteWorkerCount = 0;
};

// The settings for a log line; the account key shows as "[redacted]".
std::string Redacted(const AWSConfig& c);
std::string Redacted(const AzureConfig& c);

// Makes the record when absent; a Timeout, MaxAttempts or MaxBackoff of 0 or
// less becomes 1800 s, 15 or 60 s.
void setDefaultRetryParams(std::shared_ptr<spec::RetryParams>& p);
// A DeleteWorkerCount of 0 becomes 10.
void setDefaultConfig(AzureConfig& c);

kit::Error validateAWSConfig(const AWSConfig* c);
kit::Error validateConfig(const AzureConfig* c);

// The stores made from the settings (the S3 client's usual sources give
// credentials, region and an endpoint override such as AWS_ENDPOINT_URL_S3).
kit::Result<std::shared_ptr<spec::CloudStorageDL>> createAWSStorage(const AWSConfig* c);
// Also creates the container.
kit::Result<std::shared_ptr<spec::CloudStorageDL>> createAzureStorage(const AzureConfig* c);

kit::Result<std::shared_ptr<spec::HCBL>> NewAWSHCBL(const AWSConfig* c);
kit::Result<std::shared_ptr<spec::FileSyncerBL>> NewAWSFileSyncerBL(const AWSConfig* c);
kit::Result<std::shared_ptr<spec::HCBL>> NewAzureHCBL(const AzureConfig* c);
kit::Result<std::shared_ptr<spec::FileSyncerBL>> NewAzureFileSyncerBL(const AzureConfig* c);

// The front objects over any store (the constructors above use these).
std::shared_ptr<spec::HCBL> NewHCBL(std::shared_ptr<spec::CloudStorageDL> storage, std::string prefix);
std::shared_ptr<spec::FileSyncerBL> NewFileSyncerBL(std::shared_ptr<spec::CloudStorageDL> storage,
                                                    std::string prefix);

// A cloud file name: not empty, not absolute, every "/"-separated element
// neither empty nor "." nor "..", and no zero byte. `what` names the
// argument in the error ("cloudFileName").
kit::Error CheckCloudFileName(const std::string& what, const std::string& name);
// A plain base name of a local file: not empty, ".", "..", no "/" or zero byte.
bool IsPlainBaseName(const std::string& name);

// Joins key parts with "/" and cleans the result like a path.
std::string JoinKey(std::initializer_list<std::string> parts);

}  // namespace cloudstorage
