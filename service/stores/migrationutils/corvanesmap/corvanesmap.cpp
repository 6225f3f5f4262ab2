#include "migrationutils/corvanesmap/corvanesmap.h"

#include "migrationutils/corvanesmap/dl/dl.h"

namespace corvanesmap {

namespace {

class bl : public migrationutils::spec::CorvaneSMAP {
 public:
  explicit bl(std::unique_ptr<dl::SmapDL> d) : dl_(std::move(d)) {}
  void Close() override { dl_->Close(); }
  migrationutils::spec::Error ReadMLog(std::vector<std::string>* out) override { return dl_->ReadMLog(out); }
  migrationutils::spec::Error ReadTLog(std::vector<migrationutils::spec::TLogEntry>* out) override {
    return dl_->ReadTLog(out);
  }

 private:
  std::unique_ptr<dl::SmapDL> dl_;
};

}  // namespace

migrationutils::spec::Error InitDB(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn,
                                   std::unique_ptr<migrationutils::spec::CorvaneSMAP>* out) {
  std::unique_ptr<dl::SmapDL> d;
  if (auto e = dl::New(std::move(logger), file, nconn, &d)) return storekit::Wrap(e, "failed to initialize legacy smap dl");
  *out = std::make_unique<bl>(std::move(d));
  return {};
}

}  // namespace corvanesmap
