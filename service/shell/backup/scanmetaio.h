// The screener's metadata handler: the set's handler, plus the comparison of
// a migrated stored metadata detector with the live one.
#pragma once

#include <memory>
#include <string>

#include "kit/fields.h"
#include "logger/logger.h"
#include "metaio/handlers.h"
#include "metaio/metaio.h"

namespace scanmetaio {

// The live detector as the set's handler writes it.
using refMetaCD = metaio::refMetaCD;

// A stored detector, marked when it came from a migration.
struct migRefMetaCD {
  bool MigrationMarker = false;
  int64_t SecondsChangeTime = 0;
  kit::Bytes XAttrSum;
  kit::Bytes ACLSum;
  static constexpr const char* kKitName = "migRefMetaCD";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(migRefMetaCD, MigrationMarker).Mp("c"),
                       KIT_FIELD(migRefMetaCD, SecondsChangeTime).Mp("a"), KIT_FIELD(migRefMetaCD, XAttrSum).Mp("b"),
                       KIT_FIELD(migRefMetaCD, ACLSum).Mp("d"));
  }
};

class screenerMetaIOHandler : public metaio::MetaIOHandler, public metaio::LegacyMetaCDComparator {
 public:
  screenerMetaIOHandler(std::shared_ptr<metaio::MetaIOHandler> wrapped, std::shared_ptr<logger::Logger> logger,
                        std::shared_ptr<types::Fset> fset)
      : wrapped_(std::move(wrapped)), logger_(std::move(logger)), fset_(std::move(fset)) {}

  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string& rel) override { return wrapped_->ListDir(rel); }
  fs::Ret<types::DirEntry> LookupPath(const std::string& rel, bool skip) override {
    return wrapped_->LookupPath(rel, skip);
  }
  kit::Error SetWalkType(types::WalkType w) override { return wrapped_->SetWalkType(w); }
  // NoChange only for a migrated detector whose attribute and ACL sums agree
  // with the live ones; StatModified otherwise.
  types::ChType CompareMetaCD(const std::string& rel, const kit::Bytes& stored, const kit::Bytes& live) override;

 private:
  std::shared_ptr<metaio::MetaIOHandler> wrapped_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<types::Fset> fset_;
};

// SHA-1 (20 bytes) of the path's ACL record as the disk has it now.
kit::Result<kit::Bytes> liveACLSumForRelPath(const types::Fset* fset, const std::string& rel);

}  // namespace scanmetaio
