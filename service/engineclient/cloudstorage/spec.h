// The object-store abstraction of the cloud copy.
#pragma once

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

}  // namespace spec
