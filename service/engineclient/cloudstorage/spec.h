// The object-store abstraction of the cloud copy, and the two front objects
// (hash-cache files with dirty markers, single synced files) built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"

namespace spec {

struct NetworkStats {
  uint64_t TotalUploadRequests = 0, SuccessfulUploads = 0, FailedUploads = 0;
  uint64_t TotalDownloadRequests = 0, SuccessfulDownloads = 0, FailedDownloads = 0;
  uint64_t TotalDeleteRequests = 0, SuccessfulDeletes = 0, FailedDeletes = 0;
  uint64_t TotalListRequests = 0, SuccessfulLists = 0, FailedLists = 0;
  uint64_t TotalBytesUploaded = 0, TotalBytesDownloaded = 0;
  uint64_t TotalFilesUploaded = 0, TotalFilesDownloaded = 0;
  uint64_t AverageUploadLatency = 0, AverageDownloadLatency = 0, AverageDeleteLatency = 0, AverageListLatency = 0;
  uint64_t TotalUploadTime = 0, TotalDownloadTime = 0, TotalDeleteTime = 0, TotalListTime = 0;
};

class CloudStorageDL {
 public:
  virtual ~CloudStorageDL() = default;
  virtual kit::Error CreateContainer() = 0;
  virtual kit::Error Delete(const std::string& objectKey) = 0;
  virtual kit::Error DeleteAll(const std::string& prefix) = 0;
  virtual kit::Error Download(const std::string& objectKey, const std::string& destFilePath) = 0;
  virtual kit::Result<std::string> Get(const std::string& objectKey) = 0;
  virtual NetworkStats GetNetworkStats() = 0;
  virtual bool IsNotFoundError(const kit::Error& err) = 0;
  virtual kit::Result<std::vector<std::string>> List(const std::string& prefix) = 0;
  virtual kit::Error UploadContent(const std::string& objectKey, const std::string& content) = 0;
  virtual kit::Error UploadFile(const std::string& sourceFilePath, const std::string& objectKey) = 0;
};

// Retry settings of a store's client; setDefaultRetryParams fills the unset ones.
struct RetryParams {
  std::chrono::milliseconds Timeout{0};  // one request (S3) or one try (Azure)
  int32_t MaxAttempts = 0;
  std::chrono::milliseconds MaxBackoff{0};
};

// Authentication kinds of the Azure settings.
inline constexpr uint8_t AzureAuthTypeIMDS = 0;        // managed identity of the machine
inline constexpr uint8_t AzureAuthTypeAccountKey = 1;  // shared key of the storage account

struct CloudStorageStats {
  spec::NetworkStats NetworkStats;
  uint64_t TotalSyncRequests = 0, SuccessfulSyncs = 0, FailedSyncs = 0;
  uint64_t TotalGetRequests = 0, SuccessfulGets = 0, FailedGets = 0;
  uint64_t TotalDeleteRequests = 0, SuccessfulDeletes = 0, FailedDeletes = 0;
  uint64_t TotalListRequests = 0, SuccessfulLists = 0, FailedLists = 0;
  uint64_t TotalDropRequests = 0, SuccessfulDrops = 0, FailedDrops = 0;
};

// Hash-cache files kept in the store, with a dirty marker per file whose
// upload has not finished.
class HCBL {
 public:
  virtual ~HCBL() = default;
  virtual kit::Error DeleteFile(const std::string& cloudFileName) = 0;
  virtual kit::Error Drop() = 0;
  virtual kit::Error Get(const std::string& orgFilePath, const std::string& cloudFileName,
                         const std::string& destConfigDir) = 0;
  virtual CloudStorageStats GetStats() = 0;
  virtual kit::Result<std::vector<std::string>> ListFilesToRebuild() = 0;
  virtual kit::Error Sync(const std::string& sourceFilePath, const std::string& destCloudFileName,
                          bool forceSync) = 0;
};

// Single files (restore checkpoints) kept in the store.
class FileSyncerBL {
 public:
  virtual ~FileSyncerBL() = default;
  virtual kit::Error Delete(const std::string& cloudFileName) = 0;
  virtual kit::Error Get(const std::string& cloudFileName, const std::string& destConfigDir) = 0;
  virtual CloudStorageStats GetStats() = 0;
  virtual kit::Error Sync(const std::string& sourceFilePath, const std::string& destCloudFileName) = 0;
};

}  // namespace spec
