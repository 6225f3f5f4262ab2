#pragma once
// The small-file registry (sfr.db): path -> checksum and block id of whole-file blobs.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hc/hc.h"
#include "hc/sqlitehc/sql.h"

namespace hc::sqlitehc::blobregistry {

class BlobFileRegistry {
 public:
  static Result<std::unique_ptr<BlobFileRegistry>> open(const std::string& path, bool create);
  Status upgrade();
  Status add(const std::vector<FileEntry>& entries, bool replace);
  Result<BlobCheckAnswer> check(std::vector<FileEntry> entries);
  Status remove(std::vector<std::string> paths);
  Status cleanup();
  Status checkpoint();

 private:
  explicit BlobFileRegistry(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace hc::sqlitehc::blobregistry
