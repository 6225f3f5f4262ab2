// Data layer of the older file server / NAS state map: `logqueue` (pending
// items) and, when present, `mlog` (missed items), read over a read-only pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbconnpool/conn_pool.h"
#include "migrationutils/spec.h"

namespace corvanesmap::dl {

using migrationutils::spec::Error;

inline constexpr uint32_t kDefaultConns = 4;

class SmapDL {
 public:
  virtual ~SmapDL() = default;
  virtual void Close() = 0;
  virtual Error ReadMLog(std::vector<std::string>* out) = 0;
  virtual Error ReadTLog(std::vector<migrationutils::spec::TLogEntry>* out) = 0;
};

Error New(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn, std::unique_ptr<SmapDL>* out);

}  // namespace corvanesmap::dl
