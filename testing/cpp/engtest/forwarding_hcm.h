// A cache manager that hands every call to a real one; tests derive from it and override
// only the calls they script or count.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hc/hc.h"

namespace engtest {

class ForwardingHcm : public hc::HCManager {
 public:
  explicit ForwardingHcm(hc::SharedManager inner) : inner_(std::move(inner)) {}

  hc::Async<std::unique_ptr<hc::HCache>> open(std::string p) override { return inner_->open(std::move(p)); }
  hc::Async<std::unique_ptr<hc::HCache>> create(std::string p) override { return inner_->create(std::move(p)); }
  hc::Async<hc::BlobCheckAnswer> check(std::vector<hc::FileEntry> e) override { return inner_->check(std::move(e)); }
  uint64_t code_version() const override { return inner_->code_version(); }
  hc::Result<uint64_t> version() override { return inner_->version(); }
  hc::Result<uint64_t> generation() override { return inner_->generation(); }
  hc::Status set_version(uint64_t v) override { return inner_->set_version(v); }
  hc::Status set_generation(uint64_t g) override { return inner_->set_generation(g); }
  hc::Async<infra::Unit> remove_hcache(std::vector<std::string> p) override {
    return inner_->remove_hcache(std::move(p));
  }
  hc::Async<infra::Unit> remove_blob(std::vector<std::string> p) override { return inner_->remove_blob(std::move(p)); }
  hc::Async<infra::Unit> add_blob(std::vector<hc::FileEntry> e, bool replace) override {
    return inner_->add_blob(std::move(e), replace);
  }
  hc::Status cleanup() override { return inner_->cleanup(); }
  bool is_resync_supported() const override { return inner_->is_resync_supported(); }
  hc::Status commit() override { return inner_->commit(); }
  hc::Status cleanup_blob_registry() override { return inner_->cleanup_blob_registry(); }

 protected:
  hc::SharedManager inner_;
};

}  // namespace engtest
