#include "backup/forcedresync.h"

#include "types/utils.h"

namespace forcedresync {

namespace {

class forceResyncIterator : public metaio::IForceResyncHandler,
                            public metaio::IPathResyncItr,
                            public std::enable_shared_from_this<forceResyncIterator> {
 public:
  forceResyncIterator(std::vector<std::string> items, std::string source, std::shared_ptr<fs::FileSystem> f,
                      std::shared_ptr<logger::Logger> l)
      : resyncItems_(std::move(items)), sourcePathFset_(std::move(source)), fs_(std::move(f)), logger_(std::move(l)) {}

  kit::Result<std::shared_ptr<metaio::IPathResyncItr>> GetIterator() override {
    return std::shared_ptr<metaio::IPathResyncItr>(shared_from_this());
  }

  kit::Result<std::vector<std::string>> NextBatch() override {
    std::vector<std::string> batch;
    while (batch.empty() && lastSizeSent_ < resyncItems_.size()) {
      const size_t end = std::min(resyncItems_.size(), lastSizeSent_ + kBatchSize);
      for (size_t i = lastSizeSent_; i < end; ++i) {
        const std::string& item = resyncItems_[i];
        const std::string joined = utils::CleanPath(sourcePathFset_ + "/" + item);
        // An entry whose cleaning climbs out of the set is never looked up;
        // the screener refuses it.
        if (!insideSet(joined)) {
          fail(joined, "the path leaves the backup set");
          batch.push_back(item);
          continue;
        }
        auto st = fs_->Lstat(joined, false);
        if (st.err) {
          fail(joined, st.err.Text());
          batch.push_back(item);
        } else if (st.value.Type != types::ObjType::Folder) {
          batch.push_back(item);
        }
      }
      lastSizeSent_ = end;
    }
    return batch;
  }

 private:
  bool insideSet(const std::string& joined) const {
    return joined == utils::CleanPath(sourcePathFset_) || utils::IsParent(sourcePathFset_, joined);
  }
  void fail(const std::string& path, const std::string& reason) {
    if (logger_) {
      logger_->Error({"error", "Failed to check if a resync path is a directory.", "Path", path, "Reason", reason});
    }
  }

  size_t lastSizeSent_ = 0;
  std::vector<std::string> resyncItems_;
  std::string sourcePathFset_;
  std::shared_ptr<fs::FileSystem> fs_;
  std::shared_ptr<logger::Logger> logger_;
};

}  // namespace

std::shared_ptr<metaio::IForceResyncHandler> NewForceResyncHandler(std::shared_ptr<logger::Logger> logger,
                                                                   const std::optional<ResyncMap>& paths,
                                                                   const std::string& fsetName,
                                                                   const std::string& sourcePath,
                                                                   std::shared_ptr<fs::FileSystem> fsys) {
  if (!paths) return nullptr;
  auto it = paths->find(fsetName);
  if (it == paths->end()) return nullptr;
  return std::make_shared<forceResyncIterator>(it->second, sourcePath, std::move(fsys), std::move(logger));
}

}  // namespace forcedresync
