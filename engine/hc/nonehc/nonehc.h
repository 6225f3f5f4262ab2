#pragma once
// The no-cache manager and cache: every look-up misses, nothing is stored, no file or
// blocking-pool work.

#include <memory>

#include "hc/hc.h"

namespace hc::nonehc {

namespace nohcache {
class NoHCache : public HCache {
 public:
  Async<BlockCheckAnswer> check(BlockCheckRequest req) override;
  Async<infra::Unit> add(std::vector<OffsetEntry>, bool) override { co_return infra::Unit{}; }
  Async<infra::Unit> commit() override { co_return infra::Unit{}; }
  Async<infra::Unit> truncate_from(uint64_t) override { co_return infra::Unit{}; }
  Async<infra::Unit> truncate_range(uint64_t, uint64_t) override { co_return infra::Unit{}; }
};
}  // namespace nohcache

namespace nomanager {
class NoHCManager : public HCManager {
 public:
  static std::unique_ptr<HCManager> create();
  Async<std::unique_ptr<HCache>> open(std::string path) override;
  Async<BlobCheckAnswer> check(std::vector<FileEntry> entries) override;
  uint64_t code_version() const override { return 0; }
  Result<uint64_t> version() override { return uint64_t{0}; }
  Result<uint64_t> generation() override { return uint64_t{10}; }
  Status set_version(uint64_t) override { return infra::Unit{}; }
  Status set_generation(uint64_t) override { return infra::Unit{}; }
  Async<infra::Unit> remove_hcache(std::vector<std::string>) override { co_return infra::Unit{}; }
  Async<infra::Unit> remove_blob(std::vector<std::string>) override { co_return infra::Unit{}; }
  Async<infra::Unit> add_blob(std::vector<FileEntry>, bool) override { co_return infra::Unit{}; }
  Status cleanup() override { return infra::Unit{}; }
  bool is_resync_supported() const override { return false; }
  Status commit() override { return infra::Unit{}; }
  Status cleanup_blob_registry() override { return infra::Unit{}; }
};
}  // namespace nomanager

// Every path answered (false, "").
BlobCheckAnswer all_missed(std::vector<FileEntry> entries);

}  // namespace hc::nonehc
