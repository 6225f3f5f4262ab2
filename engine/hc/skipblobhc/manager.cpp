#include "hc/skipblobhc/manager.h"

#include "hc/nonehc/nonehc.h"

namespace hc::skipblobhc::manager {

Async<std::unique_ptr<HCache>> SkipBlobHCManager::open(std::string path) {
  auto r = co_await in_->open(std::move(path));
  co_return r;
}
Async<std::unique_ptr<HCache>> SkipBlobHCManager::create(std::string path) {
  auto r = co_await in_->create(std::move(path));
  co_return r;
}
Async<BlobCheckAnswer> SkipBlobHCManager::check(std::vector<FileEntry> entries) {
  co_return nonehc::all_missed(std::move(entries));
}
Async<infra::Unit> SkipBlobHCManager::remove_hcache(std::vector<std::string> paths) {
  auto r = co_await in_->remove_hcache(std::move(paths));
  co_return r;
}

}  // namespace hc::skipblobhc::manager
