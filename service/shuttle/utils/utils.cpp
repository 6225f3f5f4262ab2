#include "utils/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "errors/errors.h"

namespace utils {
namespace {

std::mutex testMu;
std::string azureServiceURLForTest;  // under testMu

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A missing or unreadable number reads as 0.
int64_t envNumber(const char* name) {
  std::string v = env(name);
  if (v.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0') return 0;
  return n;
}

kit::Error notSet(const char* name) { return kit::New(std::string("env var ") + name + " is not set"); }

struct retrySettings {
  int64_t timeoutSec, maxAttempts, maxBackoffSec;
};

retrySettings readRetry() {
  return {envNumber("VZ_CLOUD_SYNC_TIMEOUT"), envNumber("VZ_CLOUD_SYNC_MAX_ATTEMPTS"),
          envNumber("VZ_CLOUD_SYNC_MAX_BACKOFF")};
}

std::shared_ptr<spec::RetryParams> retryParams(const retrySettings& r) {
  auto p = std::make_shared<spec::RetryParams>();
  p->Timeout = std::chrono::seconds(r.timeoutSec);
  p->MaxAttempts = static_cast<int32_t>(r.maxAttempts);
  p->MaxBackoff = std::chrono::seconds(r.maxBackoffSec);
  return p;
}

kit::Result<cloudstorage::AWSConfig> getAWSConfig(std::shared_ptr<logger::Logger> log, const std::string& prefix) {
  std::string bucket = env("VZ_BUCKET_NAME");
  if (bucket.empty()) return notSet("VZ_BUCKET_NAME");
  retrySettings r = readRetry();
  if (log) {
    log->Info({"message", "Creating aws config", "BucketName", bucket, "Prefix", prefix, "timeoutInSec", r.timeoutSec,
               "maxAttempts", r.maxAttempts, "maxBackoffInSec", r.maxBackoffSec});
  }
  cloudstorage::AWSConfig c;
  c.Logger = std::move(log);
  c.BucketName = bucket;
  c.Prefix = prefix;
  c.RetryParams = retryParams(r);
  return c;
}

kit::Result<cloudstorage::AzureConfig> getAzureConfig(std::shared_ptr<logger::Logger> log, const std::string& prefix,
                                                      uint32_t storageID) {
  std::string containerPrefix = env("VZ_CONTAINER_NAME_PREFIX");
  if (containerPrefix.empty()) return notSet("VZ_CONTAINER_NAME_PREFIX");
  std::string container = containerPrefix + "-vz-" + std::to_string(storageID);
  std::string account = env("VZ_ACCOUNT_NAME");
  if (account.empty()) return notSet("VZ_ACCOUNT_NAME");
  retrySettings r = readRetry();
  auto deleteWorkers = static_cast<uint32_t>(envNumber("VZ_HC_DELETE_WORKER_COUNT"));
  if (log) {
    log->Info({"message", "Creating azure config", "AccountName", account, "ContainerName", container, "Prefix", prefix,
               "timeoutInSec", r.timeoutSec, "maxAttempts", r.maxAttempts, "maxBackoffInSec", r.maxBackoffSec,
               "deleteWorkerCount", deleteWorkers});
  }
  cloudstorage::AzureConfig c;
  c.Logger = std::move(log);
  c.AuthType = spec::AzureAuthTypeIMDS;
  {
    std::lock_guard l(testMu);
    c.ServiceURL = azureServiceURLForTest.empty() ? "https://" + account + ".blob.core.windows.net/"
                                                  : azureServiceURLForTest;
  }
  c.StorageAccountName = account;
  c.ContainerName = container;
  c.Prefix = prefix;
  c.RetryParams = retryParams(r);
  c.DeleteWorkerCount = deleteWorkers;
  return c;
}

std::string pair(uint32_t a, uint32_t b, const char* leaf) {
  return std::to_string(a) + "/" + std::to_string(b) + "/" + leaf;
}

}  // namespace

kit::Result<lumarc::HashAlgo> ValidateAndParseChecksumAlgo(const std::string& name) {
  if (name == "SHA-1") return lumarc::HashAlgo::SHA1;
  if (name == "SHA-256") return lumarc::HashAlgo::SHA256;
  return errors::New(kit::New("invalid checksum algo: " + name), true);
}

kit::Error CreateMetadataDir(const std::string& configDir) {
  std::string dir = configDir + "/metadata";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return kit::Wrap(kit::NewPathError("mkdir", dir, errno), "failed to create metadata directory");
  }
  return nullptr;
}

kit::Error CheckHCacheDir(const std::string& dir) {
  std::filesystem::path n = std::filesystem::path(dir).lexically_normal();
  if (dir.empty() || !n.is_absolute() || n.relative_path().empty() || dir.find('\0') != std::string::npos) {
    return kit::New("refusing to empty hash-cache folder \"" + dir + "\": not an absolute folder below /");
  }
  return nullptr;
}

kit::Error RemoveHCacheDir(const std::string& dir) {
  if (kit::Error e = CheckHCacheDir(dir)) return e;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // removes links themselves, never what they point to
  if (ec) return kit::New("remove " + dir + ": " + ec.message());
  return nullptr;
}

kit::Result<cloudstorage::AWSConfig> GetAWSConfigForHC(std::shared_ptr<logger::Logger> log, uint32_t storageID,
                                                        uint32_t csetID) {
  return getAWSConfig(std::move(log), pair(storageID, csetID, "hc"));
}

kit::Result<cloudstorage::AWSConfig> GetAWSConfigForCheckpoint(std::shared_ptr<logger::Logger> log,
                                                                uint32_t storageID, uint32_t csetID) {
  return getAWSConfig(std::move(log), pair(storageID, csetID, "rstckpt"));
}

kit::Result<cloudstorage::AzureConfig> GetAzureConfigForHC(std::shared_ptr<logger::Logger> log, uint32_t storageID,
                                                            uint32_t csetID) {
  return getAzureConfig(std::move(log), std::to_string(csetID) + "/hc", storageID);
}

kit::Result<cloudstorage::AzureConfig> GetAzureConfigForCheckpoint(std::shared_ptr<logger::Logger> log,
                                                                    uint32_t storageID, uint32_t csetID) {
  return getAzureConfig(std::move(log), std::to_string(csetID) + "/rstckpt", storageID);
}

std::string SetAzureServiceURLForTest(std::string url) {
  std::lock_guard l(testMu);
  std::swap(url, azureServiceURLForTest);
  return url;
}

}  // namespace utils
