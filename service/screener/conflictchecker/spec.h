// What the screener asks of the path conflict checker: operations on one
// path are ordered, a later one waits for the clearance of earlier ones.
#pragma once

#include <cstdint>
#include <string>

#include "kit/error.h"
#include "kit/result.h"

namespace conflictchecker::spec {

enum class ConflictCheckOperation : int8_t {
  FileChange = 1,
  FileDelete = 2,
  FolderChange = 3,
  FolderDelete = 4,
};

// Safe for concurrent use: the batcher opens, the upload workers wait and the
// done worker closes at the same time.
class ConflictChecker {
 public:
  virtual ~ConflictChecker() = default;
  // errCode: 1 for an item that failed, 0 otherwise.
  virtual kit::Error CloseOp(uint64_t seqID, uint64_t errCode) = 0;
  // Blocks until the operation may proceed.
  virtual kit::Error GetClearance(uint64_t seqID) = 0;
  // The operation's sequence id.
  virtual kit::Result<uint64_t> OpenOp(const std::string& path, ConflictCheckOperation op) = 0;
};

}  // namespace conflictchecker::spec
