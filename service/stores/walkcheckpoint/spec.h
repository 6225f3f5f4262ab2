// The walk checkpoint: the folders of a backup-set walk still pending, so a
// walk cut short resumes from them instead of from the root.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbconnpool/foundation.h"

namespace checkpoint::spec {

using storekit::Error;

class DL {
 public:
  virtual ~DL() = default;
  virtual Error Add(const std::string& path) = 0;
  virtual void Close() = 0;
  virtual Error Delete(const std::string& path) = 0;
  virtual Error Drop() = 0;
  virtual Error List(std::vector<std::string>* out) = 0;
};

class Checkpoint {
 public:
  virtual ~Checkpoint() = default;
  // Records a pending folder; a path already present moves after all others.
  virtual Error Add(const std::string& path) = 0;
  virtual void Close() = 0;
  virtual Error Delete(const std::string& path) = 0;
  virtual Error Drop() = 0;
  // Drops folders queued after a pending ancestor, then lists the rest.
  virtual Error List(std::vector<std::string>* out) = 0;
  virtual Error ReInit() = 0;
};

}  // namespace checkpoint::spec
