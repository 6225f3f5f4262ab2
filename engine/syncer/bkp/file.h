#pragma once
// One file being backed up, as the C interface reaches it: the synchronous writes
// that run on the caller's thread and the fields a command's text form shows.

#include <cstdint>
#include <map>
#include <string>

#include "infra/expected.h"
#include "infra/mem.h"
#include "syncer/bkp/params.h"
#include "syncer/error.h"
#include "syncer/stats.h"

namespace syncer::bkp::file {

class BackupFile {
 public:
  virtual ~BackupFile() = default;

  // The buffer becomes one block of the file at `offset`; it is the file's whatever
  // the result.
  virtual infra::Expected<infra::Unit, error::Error> write(uint64_t offset, infra::mem::Buffer buf,
                                                           bool cloud_only) = 0;
  virtual infra::Expected<infra::Unit, error::Error> write_attributes(std::map<std::string, AttrValue> attrs) = 0;
  // Counts one call of a counted export in the session's statistics.
  virtual void update_stat(observe::SyncerStat s) = 0;

  virtual uint64_t file_id() const = 0;
  virtual std::string comp_algo() const = 0;
  virtual int64_t comp_level() const = 0;
  virtual std::string sync_method() const = 0;
  virtual std::string path() const = 0;  // raw bytes
};

}  // namespace syncer::bkp::file
