#pragma once
// The local SQLite hash-cache manager: prop.db, sfr.db, bfr.db and hc/ in one root.

#include <memory>
#include <string>

#include "hc/blocking.h"
#include "hc/hc.h"
#include "hc/sqlitehc/blobregistry.h"
#include "hc/sqlitehc/blockregistry.h"
#include "hc/sqlitehc/properties.h"

namespace hc::sqlitehc::manager {

class SqliteHCManager : public HCManager {
 public:
  static constexpr uint64_t kCodeVersion = 2;
  static Result<std::unique_ptr<HCManager>> create(const std::string& root, RuntimeRef rt);
  static Status create_root_dir(const std::string& path);

  Async<std::unique_ptr<HCache>> open(std::string path) override;
  Async<std::unique_ptr<HCache>> create(std::string path) override;
  Async<BlobCheckAnswer> check(std::vector<FileEntry> entries) override;
  uint64_t code_version() const override { return kCodeVersion; }
  Result<uint64_t> version() override;
  Result<uint64_t> generation() override;
  Status set_version(uint64_t v) override;
  Status set_generation(uint64_t g) override;
  Async<infra::Unit> remove_hcache(std::vector<std::string> paths) override;
  Async<infra::Unit> remove_blob(std::vector<std::string> paths) override;
  Async<infra::Unit> add_blob(std::vector<FileEntry> entries, bool replace) override;
  Status cleanup() override;
  bool is_resync_supported() const override { return true; }
  Status commit() override;
  Status cleanup_blob_registry() override;

 private:
  struct Stores {
    std::unique_ptr<blockregistry::BlockFileRegistry> bfr;
    std::unique_ptr<blobregistry::BlobFileRegistry> sfr;
    std::unique_ptr<properties::PropDB> prop;
  };
  SqliteHCManager(std::string root, std::shared_ptr<Stores> s, RuntimeRef rt)
      : root_(std::move(root)), s_(std::move(s)), rt_(std::move(rt)) {}
  Async<std::unique_ptr<HCache>> open_with(std::string path, bool create);

  std::string root_;
  std::shared_ptr<Stores> s_;
  RuntimeRef rt_;
};

}  // namespace hc::sqlitehc::manager
