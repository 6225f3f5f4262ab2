// Data layer of the older endpoint state map: `ffqueue` (failed items), read
// over a read-only pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbconnpool/conn_pool.h"
#include "migrationutils/spec.h"

namespace epsmap::dl {

using migrationutils::spec::Error;

inline constexpr uint32_t kDefaultConns = 4;

class SmapDL {
 public:
  virtual ~SmapDL() = default;
  virtual void Close() = 0;
  // Paths as stored (elements separated by the byte 0x01).
  virtual Error ReadFFQueue(std::vector<std::string>* out) = 0;
};

Error New(storekit::LoggerPtr logger, const std::string& file, uint32_t nconn, std::unique_ptr<SmapDL>* out);

}  // namespace epsmap::dl
