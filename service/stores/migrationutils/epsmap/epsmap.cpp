#include "migrationutils/epsmap/epsmap.h"

#include <algorithm>

#include "migrationutils/epsmap/dl/dl.h"

namespace epsmap {

namespace {

class bl : public migrationutils::spec::EPSMAP {
 public:
  explicit bl(std::unique_ptr<dl::SmapDL> d) : dl_(std::move(d)) {}
  void Close() override { dl_->Close(); }
  migrationutils::spec::Error ReadFFQueue(std::vector<std::string>* out) override {
    if (auto e = dl_->ReadFFQueue(out)) return e;
    for (auto& p : *out) std::replace(p.begin(), p.end(), '\x01', '/');
    return {};
  }

 private:
  std::unique_ptr<dl::SmapDL> dl_;
};

}  // namespace

migrationutils::spec::Error InitDB(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn,
                                   std::unique_ptr<migrationutils::spec::EPSMAP>* out) {
  std::unique_ptr<dl::SmapDL> d;
  if (auto e = dl::New(std::move(logger), file, nconn, &d)) return storekit::Wrap(e, "failed to initialize legacy smap dl");
  *out = std::make_unique<bl>(std::move(d));
  return {};
}

}  // namespace epsmap
