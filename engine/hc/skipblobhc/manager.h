#pragma once
// Wraps another manager and keeps small files out of the cache: blob look-ups miss,
// blob inserts and removals are dropped; everything else reaches the wrapped manager.

#include <memory>

#include "hc/hc.h"

namespace hc::skipblobhc::manager {

class SkipBlobHCManager : public HCManager {
 public:
  explicit SkipBlobHCManager(SharedManager inner) : in_(std::move(inner)) {}
  Async<std::unique_ptr<HCache>> open(std::string path) override;
  Async<std::unique_ptr<HCache>> create(std::string path) override;
  Async<BlobCheckAnswer> check(std::vector<FileEntry> entries) override;
  uint64_t code_version() const override { return in_->code_version(); }
  Result<uint64_t> version() override { return in_->version(); }
  Result<uint64_t> generation() override { return in_->generation(); }
  Status set_version(uint64_t v) override { return in_->set_version(v); }
  Status set_generation(uint64_t g) override { return in_->set_generation(g); }
  Async<infra::Unit> remove_hcache(std::vector<std::string> paths) override;
  Async<infra::Unit> remove_blob(std::vector<std::string>) override { co_return infra::Unit{}; }
  Async<infra::Unit> add_blob(std::vector<FileEntry>, bool) override { co_return infra::Unit{}; }
  Status cleanup() override { return in_->cleanup(); }
  bool is_resync_supported() const override { return in_->is_resync_supported(); }
  Status commit() override { return in_->commit(); }
  Status cleanup_blob_registry() override { return in_->cleanup_blob_registry(); }

 private:
  SharedManager in_;
};

}  // namespace hc::skipblobhc::manager
