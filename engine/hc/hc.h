#pragma once
// The two hash-cache interfaces: a manager per backup set and a per-file block cache.
// Async operations run their SQLite work on the blocking pool and are awaited.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hc/error.h"
#include "infra/expected.h"

namespace hc {

template <class T>
using Result = infra::Expected<T, error::Error>;
using Status = Result<infra::Unit>;
template <class T>
using Async = boost::asio::awaitable<Result<T>>;

struct FileEntry {
  std::string path;      // bytes, compared exactly
  std::string checksum;  // bytes
  std::string block_id;  // empty when not known
  bool flag = false;     // the callers' own; never stored
};

struct OffsetEntry {
  uint64_t offset = 0;
  std::string checksum;
  std::string block_id;
  bool hit = false;
};

using BlockCheckRequest = std::map<uint64_t, std::string>;
using BlockCheckAnswer = std::map<uint64_t, OffsetEntry>;
// path -> (matched, stored block id)
using BlobCheckAnswer = std::unordered_map<std::string, std::pair<bool, std::string>>;

class HCache {
 public:
  virtual ~HCache() = default;
  virtual Async<BlockCheckAnswer> check(BlockCheckRequest req) = 0;
  virtual Async<infra::Unit> add(std::vector<OffsetEntry> entries, bool replace) = 0;
  virtual Async<infra::Unit> commit() = 0;
  virtual Async<infra::Unit> truncate_from(uint64_t offset) = 0;
  virtual Async<infra::Unit> truncate_range(uint64_t start, uint64_t len) = 0;
};

class HCManager {
 public:
  virtual ~HCManager() = default;
  virtual Async<std::unique_ptr<HCache>> open(std::string path) = 0;
  // By default the same as open.
  virtual Async<std::unique_ptr<HCache>> create(std::string path);
  virtual Async<BlobCheckAnswer> check(std::vector<FileEntry> entries) = 0;
  virtual uint64_t code_version() const = 0;
  virtual Result<uint64_t> version() = 0;
  virtual Result<uint64_t> generation() = 0;
  virtual Status set_version(uint64_t v) = 0;
  virtual Status set_generation(uint64_t g) = 0;
  virtual Async<infra::Unit> remove_hcache(std::vector<std::string> paths) = 0;
  virtual Async<infra::Unit> remove_blob(std::vector<std::string> paths) = 0;
  virtual Async<infra::Unit> add_blob(std::vector<FileEntry> entries, bool replace) = 0;
  virtual Status cleanup() = 0;
  virtual bool is_resync_supported() const = 0;
  virtual Status commit() = 0;
  virtual Status cleanup_blob_registry() = 0;
};

using SharedManager = std::shared_ptr<HCManager>;

// Lowercase hex SHA-256 of the path bytes followed by ".db".
std::string get_hc_file_name(std::string_view path);

}  // namespace hc
