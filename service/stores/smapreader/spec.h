// The read-only lister of one backup set's state map: every object as path,
// type and size, page by page, beside a backup that may be writing the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dbconnpool/foundation.h"

namespace smapreader::spec {

using storekit::Error;

struct FsetSmapParams {
  storekit::LoggerPtr Logger;
  std::string ConfigDirPath;
  std::string FsetName;
  uint32_t ConnectionTimeout = 0;  // idle seconds before the reader closes itself; 0 = never
  uint64_t CacheSize = 0;          // rows per page; 0 = 128
};

struct Record {
  std::string Path;  // relative to the set root; "." is the root
  types::ObjType Type = types::ObjType::Unknown;
  types::SizeT Size = 0;
  friend bool operator==(const Record&, const Record&) = default;
};

// Get gives the current record (none at the end) without moving; Incr moves
// on. One task per iterator.
class RecordIterator {
 public:
  virtual ~RecordIterator() = default;
  virtual Error Get(std::optional<Record>* out) = 0;
  virtual void Incr() = 0;
};

class FsetSmapReader {
 public:
  virtual ~FsetSmapReader() = default;
  // Closes the connections once; later page fetches fail.
  virtual void Close() = 0;
  // Never fails; takes no connection until the first Get.
  virtual Error ListAll(std::unique_ptr<RecordIterator>* out) = 0;
};

}  // namespace smapreader::spec
