// The Azure Blob implementation of the object-store abstraction. Uploads and
// downloads stream through files (at most blocks in flight × block size in
// memory), a download lands in a temporary sibling renamed into place when
// complete, and DeleteAll never covers a whole container.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "azuredl/blobclient.h"
#include "logger/logger.h"
#include "logger/panichandler.h"
#include "spec.h"

namespace azuredl {

inline constexpr uint64_t DefaultUploadBlockSize = 4194304;
inline constexpr uint64_t DefaultDownloadBlockSize = 4194304;
inline constexpr int MaxConcurrency = 4;
inline constexpr size_t kMaxGetBytes = 1 << 20;  // Get reads short markers only
inline constexpr int kDeleteWorkerExitStatus = 50;

std::shared_ptr<spec::CloudStorageDL> NewAzureStorage(std::shared_ptr<BlobClient> client, std::string containerName,
                                                      uint32_t deleteWorkersCount,
                                                      std::shared_ptr<logger::Logger> log);

// The guard of DeleteAll's workers: a crash escaping the task is logged at
// error level with its value and ends the process with status 50.
template <class F>
void panicHandler(logger::Logger* log, F&& task) {
  try {
    std::forward<F>(task)();
  } catch (...) {
    logger::detail::Crash(log, "Crash", std::current_exception(), kDeleteWorkerExitStatus);
  }
}

}  // namespace azuredl
