// The change-list store of one backup set and job: the paths that changed
// since the last backup, read back as deletions (deepest first) and then
// additions (root first), plus the change journal's resume cookie.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbconnpool/foundation.h"

namespace incrementaldb::spec {

using storekit::Error;

struct Entry {
  std::string RelPath;  // relative to the set root; "." is the root
  types::ChType ChType = types::ChType::NoChange;
};

class Iterator {
 public:
  virtual ~Iterator() = default;
  // The entry at the current position, none at the end; does not move.
  virtual Error Get(std::optional<Entry>* out) = 0;
  virtual void Incr() = 0;
};

class IncrementalTreeDL {
 public:
  virtual ~IncrementalTreeDL() = default;
  virtual Error AddEntries(const std::vector<Entry>& entries) = 0;
  virtual void Close() = 0;
  virtual Error Drop() = 0;
  virtual Error GetEntriesByChType(types::ChType t, std::vector<std::string>* out) = 0;
  virtual Error GetEntriesForAddModify(std::unique_ptr<Iterator>* out) = 0;
  virtual Error GetEntriesForDeletion(std::unique_ptr<Iterator>* out) = 0;
  virtual Error GetResumeCookie(std::string* out) = 0;
  virtual Error UpdateResumeCookie(const std::string& cookie) = 0;
};

class IncrementalTree {
 public:
  virtual ~IncrementalTree() = default;
  // Folds Modified into Added in the caller's records, then stores them.
  virtual Error AddEntries(std::vector<Entry>& entries) = 0;
  virtual void Close() = 0;
  virtual Error Drop() = 0;
  virtual Error GetEntriesForAddModify(std::unique_ptr<Iterator>* out) = 0;
  virtual Error GetEntriesForDeletion(std::unique_ptr<Iterator>* out) = 0;
  virtual Error GetRemovedRenameSourceEntries(std::vector<std::string>* out) = 0;
  virtual Error GetResumeCookie(std::string* out) = 0;
  virtual Error ReInit() = 0;
  virtual Error UpdateResumeCookie(const std::string& cookie) = 0;
};

}  // namespace incrementaldb::spec
