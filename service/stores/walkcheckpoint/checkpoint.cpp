#include "walkcheckpoint/checkpoint.h"

#include "dbconnpool/store_util.h"
#include "walkcheckpoint/dl/dl.h"

namespace checkpoint {

namespace {

using storekit::New;
using storekit::Wrap;

class checkpointImpl : public spec::Checkpoint {
 public:
  checkpointImpl(std::unique_ptr<spec::DL> d, std::string file, storekit::LoggerPtr logger)
      : dl_(std::move(d)), file_(std::move(file)), logger_(std::move(logger)) {}

  Error Add(const std::string& path) override {
    if (!dl_) return notOpen();
    return dl_->Add(path);
  }
  void Close() override {
    if (dl_) dl_->Close();
  }
  Error Delete(const std::string& path) override {
    if (!dl_) return notOpen();
    return dl_->Delete(path);
  }
  Error Drop() override {
    if (!dl_) return notOpen();
    return dl_->Drop();
  }
  Error List(std::vector<std::string>* out) override {
    out->clear();
    if (!dl_) return notOpen();
    return dl_->List(out);
  }
  // After a failed ReInit the store has no data layer until opened anew.
  Error ReInit() override {
    if (!dl_) return notOpen();
    Error e = dl_->Drop();
    dl_.reset();
    if (e) return Wrap(e, "failed to drop checkpoint db");
    bool valid = false;
    if (Error oe = dl::New(logger_, file_, &valid, &dl_)) {
      dl_.reset();
      return Wrap(oe, "failed to reinitialize checkpoint dl");
    }
    return {};
  }

 private:
  static Error notOpen() { return New("checkpoint db is not open"); }

  std::unique_ptr<spec::DL> dl_;
  std::string file_;
  storekit::LoggerPtr logger_;
};

}  // namespace

Error New(storekit::LoggerPtr logger, const std::string& file_path, bool* valid,
          std::shared_ptr<spec::Checkpoint>* out) {
  *valid = false;
  std::unique_ptr<spec::DL> d;
  Error e = dl::New(logger, file_path, valid, &d);
  if (e && dbconnpool::IsCorruptDBError(e)) {
    if (logger) {
      logger->Info({"message", "Failed to init checkpoint DB, removing and creating new", "Error",
                    e.Text()});
    }
    if (Error re = dbconnpool::RemoveDbFile(file_path, false)) {
      return Wrap(re, "failed to remove corrupt checkpoint db");
    }
    e = dl::New(logger, file_path, valid, &d);
  }
  if (e) {
    *valid = false;
    return Wrap(e, "failed to initialize checkpoint dl");
  }
  *out = std::make_shared<checkpointImpl>(std::move(d), file_path, std::move(logger));
  return {};
}

}  // namespace checkpoint
