#pragma once
// A restore as the C interface reaches it: the stream, its objects and their
// components. The restore machinery implements them.

#include "syncer/error.h"

namespace syncer::rst::restore {

class Restore {
 public:
  virtual ~Restore() = default;
  // Logs and marks the restore's job aborted.
  virtual void abort() = 0;
  virtual error::Error report_error(error::Error e) = 0;
};

}  // namespace syncer::rst::restore

namespace syncer::rst::restore_object {

class ObjCtx {
 public:
  virtual ~ObjCtx() = default;
  virtual error::Error report_error(error::Error e) = 0;
};

class ComponentCtx {
 public:
  virtual ~ComponentCtx() = default;
  virtual error::Error report_error(error::Error e) = 0;
};

}  // namespace syncer::rst::restore_object
