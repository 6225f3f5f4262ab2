// A change list and a forced-resync list whose contents a test sets, with the
// contract the screener relies on: change-list batches of at most 1000 items
// with a resume cookie each, a validator that accepts only the cookies this
// list handed out, "." as a rename target (empty cookie) for a full-scan
// request, and forced paths in batches of at most 32. Failures are scripted
// per step.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "metaio/handlers.h"

namespace svctest {

class ScriptedChangeList : public metaio::IChangeListHandler {
 public:
  static constexpr size_t kMaxBatch = 1000;

  // Set before the walk.
  std::vector<metaio::IChangeListItem> items;
  size_t batchSize = kMaxBatch;  // capped at kMaxBatch
  bool fullScanRequest = false;  // the journal lost track: one "." item
  kit::Error initErr, iteratorErr;
  kit::Error batchErr;           // returned by NextBatch once failAfterBatches went out
  size_t failAfterBatches = 0;

  // Observed.
  int iterators() {
    std::lock_guard l(mu_);
    return iterators_;
  }
  std::vector<std::string> cookiesIssued() {
    std::lock_guard l(mu_);
    return issued_;
  }

  kit::Result<std::shared_ptr<metaio::IChangeListItr>> GetIterator() override {
    std::lock_guard l(mu_);
    ++iterators_;
    if (iteratorErr) return iteratorErr;
    std::vector<metaio::IChangeListItem> due = items;
    if (fullScanRequest) due = {{".", types::ChType::AddedRenameTarget, {}}};
    return std::shared_ptr<metaio::IChangeListItr>(std::make_shared<itr>(this, std::move(due)));
  }
  kit::Result<kit::Bytes> GetPostWalkJournalState() override { return kit::Bytes("post"); }
  kit::Result<kit::Bytes> GetPreWalkJournalState() override { return kit::Bytes("pre"); }
  kit::Result<std::shared_ptr<metaio::IChangeListValidator>> Init(types::Fset, const kit::Bytes&, bool) override {
    if (initErr) return initErr;
    return std::shared_ptr<metaio::IChangeListValidator>(std::make_shared<validator>(this));
  }

 private:
  class validator : public metaio::IChangeListValidator {
   public:
    explicit validator(ScriptedChangeList* o) : o_(o) {}
    bool IsCookieValid(const kit::Bytes& cookie) override {
      std::lock_guard l(o_->mu_);
      return std::find(o_->issued_.begin(), o_->issued_.end(), cookie.str()) != o_->issued_.end();
    }

   private:
    ScriptedChangeList* o_;
  };

  class itr : public metaio::IChangeListItr {
   public:
    itr(ScriptedChangeList* o, std::vector<metaio::IChangeListItem> due) : o_(o), due_(std::move(due)) {}
    kit::Result<metaio::ChangeListBatch> NextBatch() override {
      std::lock_guard l(o_->mu_);
      if (o_->batchErr && batches_ >= o_->failAfterBatches) return o_->batchErr;
      ++batches_;
      metaio::ChangeListBatch b;
      const size_t n = std::min({o_->batchSize == 0 ? kMaxBatch : o_->batchSize, kMaxBatch, due_.size() - next_});
      b.Items.assign(due_.begin() + static_cast<std::ptrdiff_t>(next_),
                     due_.begin() + static_cast<std::ptrdiff_t>(next_ + n));
      next_ += n;
      if (o_->fullScanRequest) return b;  // no place to resume from
      std::string cookie = "cookie-" + std::to_string(next_) + (n == 0 ? "-end" : "");
      o_->issued_.push_back(cookie);
      b.Cookie = kit::Bytes(cookie);
      return b;
    }

   private:
    ScriptedChangeList* o_;
    std::vector<metaio::IChangeListItem> due_;
    size_t next_ = 0;
    size_t batches_ = 0;
  };

  std::mutex mu_;
  int iterators_ = 0;
  std::vector<std::string> issued_;
};

// Forced paths of a request, at most 32 a batch.
class ScriptedForceResync : public metaio::IForceResyncHandler {
 public:
  static constexpr size_t kMaxBatch = 32;

  std::vector<std::string> paths;
  kit::Error iteratorErr, batchErr;
  std::vector<size_t> batchSizes;  // observed

  kit::Result<std::shared_ptr<metaio::IPathResyncItr>> GetIterator() override {
    if (iteratorErr) return iteratorErr;
    return std::shared_ptr<metaio::IPathResyncItr>(std::make_shared<itr>(this));
  }

 private:
  class itr : public metaio::IPathResyncItr {
   public:
    explicit itr(ScriptedForceResync* o) : o_(o) {}
    kit::Result<std::vector<std::string>> NextBatch() override {
      if (o_->batchErr) return o_->batchErr;
      const size_t n = std::min(kMaxBatch, o_->paths.size() - next_);
      std::vector<std::string> b(o_->paths.begin() + static_cast<std::ptrdiff_t>(next_),
                                 o_->paths.begin() + static_cast<std::ptrdiff_t>(next_ + n));
      next_ += n;
      o_->batchSizes.push_back(n);
      return b;
    }

   private:
    ScriptedForceResync* o_;
    size_t next_ = 0;
  };
};

}  // namespace svctest
