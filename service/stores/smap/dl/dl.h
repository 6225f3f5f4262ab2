// Data layer of the state map: the schema, the statements and the paged
// iterators over one pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbconnpool/conn_pool.h"
#include "smap/spec.h"

namespace fset::dl {

using spec::Error;

inline constexpr uint8_t kVersion = 16;
inline constexpr uint32_t kDefaultConns = 4;
inline constexpr int kListDirPage = 128;
inline constexpr int kListFailedPage = 4096;

// Opens the pool, creates or checks the schema. An error after the pool was
// built closes it first.
Error New(storekit::LoggerPtr logger, const spec::SmapFsetDLParams& p,
          std::unique_ptr<spec::FsetDL>* out);

// "parent"/"name" of a relative path as stored; the root (and "") is ("", ".").
void SplitPath(const std::string& path, std::string* parent, std::string* name);
// The relative path of a stored row.
std::string JoinPath(const std::string& parent, const std::string& name);
// The same into *out, reusing its buffer.
void JoinPathInto(const std::string& parent, const std::string& name, std::string* out);

// Children of one folder, by name, keyset pages of limit rows.
class smapIter : public spec::Iterator {
 public:
  smapIter(std::shared_ptr<dbconnpool::ConnPool> pool, std::string parent, int limit);
  Error Get(std::optional<spec::Entry>* out) override;
  void Incr() override;
  int PageFetches() const { return fetches_; }

 private:
  Error fetch();

  std::shared_ptr<dbconnpool::ConnPool> cPool_;
  std::string parent_;
  std::string lastName_;
  int limit_;
  int current_ = 0;
  int total_ = 0;
  bool more_ = true;
  std::vector<spec::Entry> entry_;
  std::vector<std::string> names_;
  int fetches_ = 0;
};

// Uncommitted entries of one state, path descending, pages of limit rows.
// Pages continue after the last (path, type) returned rather than at an
// offset, so rows removed or rewritten during the listing shift nothing.
class tlogIter : public spec::UncommitedEntryIterator {
 public:
  tlogIter(std::shared_ptr<dbconnpool::ConnPool> pool, int state, int limit);
  Error Get(std::optional<spec::UncommitedEntry>* out) override;
  void Incr() override;
  int PageFetches() const { return fetches_; }

 private:
  Error fetch();

  std::shared_ptr<dbconnpool::ConnPool> cPool_;
  int state_;
  int limit_;
  bool haveCursor_ = false;
  std::string lastPath_;
  int64_t lastType_ = 0;
  int current_ = 0;
  int total_ = 0;
  bool more_ = true;
  std::vector<spec::UncommitedEntry> entry_;
  int fetches_ = 0;
};

}  // namespace fset::dl
