#include "hc/nonehc/nonehc.h"

#include "infra/logger.h"

namespace hc::nonehc {

BlobCheckAnswer all_missed(std::vector<FileEntry> entries) {
  BlobCheckAnswer a;
  for (auto& e : entries) a[std::move(e.path)] = {false, ""};
  return a;
}

Async<BlockCheckAnswer> nohcache::NoHCache::check(BlockCheckRequest req) {
  BlockCheckAnswer a;
  for (auto& [off, ck] : req) a[off] = OffsetEntry{off, std::move(ck), {}, false};
  co_return a;
}

std::unique_ptr<HCManager> nomanager::NoHCManager::create() {
  VLOG_INFO("hc::nonehc::nomanager").message("creating none hcache manager");
  return std::make_unique<NoHCManager>();
}

Async<std::unique_ptr<HCache>> nomanager::NoHCManager::open(std::string) {
  co_return std::unique_ptr<HCache>(std::make_unique<nohcache::NoHCache>());
}

Async<BlobCheckAnswer> nomanager::NoHCManager::check(std::vector<FileEntry> entries) {
  co_return all_missed(std::move(entries));
}

}  // namespace hc::nonehc
