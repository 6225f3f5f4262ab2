// Carrying an older client's pending and failed items into a backup set's new
// state map: the parameters and the readers of the two older file formats.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbconnpool/foundation.h"
#include "metaio/metaio.h"
#include "smap/spec.h"
#include "spec/spec.h"

namespace migrationutils::spec {

using storekit::Error;

struct MigrationParams {
  storekit::LoggerPtr Logger;
  std::string OlderSmapFilePathDir;  // the job's configuration folder
  std::shared_ptr<screener::spec::SMAPCrud> NewSmapHandle;
  std::string FsetName;
  uint32_t NConn = 0;
  std::shared_ptr<metaio::MetaIOHandler> Metaio;  // may be missing (a deleted set)
  ::spec::WorkloadType WorkloadType = 0;
};

// One pending row of the older file server / NAS state map.
struct TLogEntry {
  std::string Path;
  uint32_t Mode = 0;  // POSIX file mode
};

// The older file server / NAS state map, read only.
class CorvaneSMAP {
 public:
  virtual ~CorvaneSMAP() = default;
  virtual void Close() = 0;
  virtual Error ReadMLog(std::vector<std::string>* out) = 0;
  virtual Error ReadTLog(std::vector<TLogEntry>* out) = 0;
};

// The older endpoint state map, read only.
class EPSMAP {
 public:
  virtual ~EPSMAP() = default;
  virtual void Close() = 0;
  virtual Error ReadFFQueue(std::vector<std::string>* out) = 0;
};

}  // namespace migrationutils::spec
