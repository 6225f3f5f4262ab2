// The S3 implementation of the object-store abstraction. Uploads and
// downloads stream through files (at most parts in flight × part size in
// memory), a download lands in a temporary sibling renamed into place when
// complete, and DeleteAll never covers a whole bucket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "awsdl/s3client.h"
#include "logger/logger.h"
#include "spec.h"

namespace awsdl {

inline constexpr uint64_t DefaultPartSize = 5242880;
inline constexpr int MaxConcurrency = 4;
inline constexpr size_t kMaxGetBytes = 1 << 20;  // Get reads short markers only
inline constexpr size_t kDeleteBatch = 1000;

std::shared_ptr<spec::CloudStorageDL> NewS3Storage(std::shared_ptr<logger::Logger> log,
                                                   std::shared_ptr<S3Client> client, std::string bucketName,
                                                   uint64_t partSize = DefaultPartSize);

// True for a prefix that is empty or only "/" and "." elements.
bool CoversWholeBucket(const std::string& prefix);

}  // namespace awsdl
