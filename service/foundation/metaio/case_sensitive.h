// A metadata handler that refuses a path whose spelling differs in letter
// case from the names its parent folders list, although a case-insensitive
// file system would find it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "metaio/handlers.h"
#include "metaio/metaio.h"

namespace metaio {

class CaseSensitiveMetaIO : public MetaIOHandler, public LegacyMetaCDComparator {
 public:
  virtual void ClearCache() = 0;
  // Cached listings held now.
  virtual int64_t GetCacheStats() = 0;
};

struct listDirCacheEntry {
  std::string parentPath;  // "." for the set's folder
  std::shared_ptr<const std::vector<types::DirEntry>> entries;
};

// wrapped answers LookupPath after the spelling check; CompareMetaCD goes to
// it when it offers LegacyMetaCDComparator.
std::shared_ptr<CaseSensitiveMetaIO> NewCaseSensitiveMetaIO(std::shared_ptr<MetaIOHandler> wrapped);

}  // namespace metaio
