#include "metaio/case_sensitive.h"

#include <cerrno>
#include <mutex>

#include "svcerror/fs_error.h"
#include "types/utils.h"

namespace metaio {

namespace {

constexpr int64_t kNotExistCode = 300001;

class caseSensitiveMetaIO : public CaseSensitiveMetaIO {
 public:
  explicit caseSensitiveMetaIO(std::shared_ptr<MetaIOHandler> m) : metaio_(std::move(m)) {}

  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string& rel) override { return metaio_->ListDir(rel); }
  kit::Error SetWalkType(types::WalkType w) override { return metaio_->SetWalkType(w); }

  fs::Ret<types::DirEntry> LookupPath(const std::string& rel, bool skipAttrs) override {
    kit::Error e = checkSpelling(rel);
    if (e) {
      const auto* c = kit::As<types::ErrorCode>(e);
      if (c != nullptr && c->Code() == kNotExistCode) return {types::DirEntry{}, e};
    }
    return metaio_->LookupPath(rel, skipAttrs);
  }

  types::ChType CompareMetaCD(const std::string& rel, const kit::Bytes& stored, const kit::Bytes& live) override {
    if (auto* c = dynamic_cast<LegacyMetaCDComparator*>(metaio_.get())) return c->CompareMetaCD(rel, stored, live);
    return types::ChType::StatModified;
  }

  void ClearCache() override {
    std::unique_lock l(mu_);
    listDirList_.clear();
  }
  int64_t GetCacheStats() override {
    std::shared_lock l(mu_);
    return static_cast<int64_t>(listDirList_.size());
  }

 private:
  kit::Error checkSpelling(const std::string& rel) {
    const std::string clean = utils::CleanPath(rel);
    if (clean == ".") return {};
    std::string parent = ".";
    size_t depth = 0;
    for (size_t i = 0; i <= clean.size(); ++depth) {
      size_t j = clean.find('/', i);
      if (j == std::string::npos) j = clean.size();
      const std::string comp = clean.substr(i, j - i);
      i = j + 1;
      if (comp.empty()) continue;
      auto listing = cached(depth, parent);
      if (listing == nullptr) {
        auto r = metaio_->ListDir(parent);
        if (!r.ok()) return r.error();
        listing = std::make_shared<const std::vector<types::DirEntry>>(std::move(*r));
        store(depth, parent, listing);
      }
      bool found = false;
      for (const auto& e : *listing) {
        if (e.Name == comp) {
          found = true;
          break;
        }
      }
      if (!found) return errors::NewFsError(kit::FromErrno(ENOENT), kNotExistCode);
      parent = parent == "." ? comp : parent + "/" + comp;
    }
    return {};
  }

  std::shared_ptr<const std::vector<types::DirEntry>> cached(size_t depth, const std::string& parent) {
    std::shared_lock l(mu_);
    if (depth >= listDirList_.size()) return nullptr;
    const auto& e = listDirList_[depth];
    if (e.parentPath != parent || e.entries == nullptr || e.entries->empty()) return nullptr;
    return e.entries;  // held by the caller even if replaced meanwhile
  }

  void store(size_t depth, const std::string& parent, std::shared_ptr<const std::vector<types::DirEntry>> l) {
    std::unique_lock lk(mu_);
    if (depth == listDirList_.size()) {
      listDirList_.push_back({parent, std::move(l)});
    } else if (depth < listDirList_.size()) {
      const bool other = listDirList_[depth].parentPath != parent;
      listDirList_[depth] = {parent, std::move(l)};
      if (other) listDirList_.resize(depth + 1);
    }
  }

  std::shared_ptr<MetaIOHandler> metaio_;
  std::shared_mutex mu_;
  std::vector<listDirCacheEntry> listDirList_;
};

}  // namespace

std::shared_ptr<CaseSensitiveMetaIO> NewCaseSensitiveMetaIO(std::shared_ptr<MetaIOHandler> wrapped) {
  return std::make_shared<caseSensitiveMetaIO>(std::move(wrapped));
}

}  // namespace metaio
