#pragma once
// The cloud SQLite manager: prop.db plus one per-file block cache per large file,
// named by the SHA-256 of its path, all directly in the work directory. No registries.

#include <memory>
#include <string>

#include "hc/blocking.h"
#include "hc/hc.h"
#include "hc/sqlitehc/properties.h"
#include "infra/cpu_pool.h"

namespace hc::cloudsqlitehc::manager {

class CloudSQLiteHCManager : public HCManager {
 public:
  static Result<std::unique_ptr<HCManager>> create(const std::string& work_dir, RuntimeRef rt,
                                                   std::shared_ptr<infra::runtime::CpuPool> cpu);
  Async<std::unique_ptr<HCache>> open(std::string path) override;
  Async<BlobCheckAnswer> check(std::vector<FileEntry> entries) override;
  uint64_t code_version() const override { return 2; }
  Result<uint64_t> version() override;
  Result<uint64_t> generation() override;
  Status set_version(uint64_t v) override { return prop_->set_int_value("version", v); }
  Status set_generation(uint64_t g) override { return prop_->set_int_value("gen", g); }
  Async<infra::Unit> remove_hcache(std::vector<std::string>) override { co_return infra::Unit{}; }
  Async<infra::Unit> remove_blob(std::vector<std::string>) override { co_return infra::Unit{}; }
  Async<infra::Unit> add_blob(std::vector<FileEntry>, bool) override { co_return infra::Unit{}; }
  Status cleanup() override { return infra::Unit{}; }
  bool is_resync_supported() const override { return true; }
  Status commit() override { return infra::Unit{}; }
  Status cleanup_blob_registry() override { return infra::Unit{}; }

 private:
  CloudSQLiteHCManager(std::string dir, RuntimeRef rt, std::shared_ptr<sqlitehc::properties::PropDB> prop,
                       std::shared_ptr<infra::runtime::CpuPool> cpu)
      : dir_(std::move(dir)), rt_(std::move(rt)), prop_(std::move(prop)), cpu_(std::move(cpu)) {}
  std::string dir_;
  RuntimeRef rt_;
  std::shared_ptr<sqlitehc::properties::PropDB> prop_;
  std::shared_ptr<infra::runtime::CpuPool> cpu_;
};

}  // namespace hc::cloudsqlitehc::manager
