#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbconnpool/conn_pool.h"
#include "incrementaldb/spec.h"

namespace incrementaldb::dl {

using spec::Error;

inline constexpr int kPageSize = 512;

Error New(storekit::LoggerPtr logger, const std::string& file_path, uint32_t n_conn,
          std::unique_ptr<spec::IncrementalTreeDL>* out);

// Keyset-paged reader of one pass. The addition pass skips the stored
// descendants of a rename target, which the walk covers with its subtree.
class tlogIter : public spec::Iterator {
 public:
  enum class Pass { kDeletion, kAddModify };
  tlogIter(std::shared_ptr<dbconnpool::ConnPool> pool, Pass pass, int page_size);
  Error Get(std::optional<spec::Entry>* out) override;
  void Incr() override;
  int PageFetches() const { return fetches_; }

 private:
  Error fetch();

  std::shared_ptr<dbconnpool::ConnPool> pool_;
  Pass pass_;
  int pageSize_;
  bool haveCursor_ = false;
  std::string cursor_;
  bool rootFetched_ = false;
  int pos_ = 0;
  int count_ = 0;
  bool more_ = true;
  std::vector<spec::Entry> page_;
  std::string lastRenameTarget_;
  bool haveRenameTarget_ = false;
  bool rootTargetReturned_ = false;
  bool done_ = false;
  Error pending_;  // a page fetch that failed inside Incr, reported by Get
  int fetches_ = 0;
};

}  // namespace incrementaldb::dl
