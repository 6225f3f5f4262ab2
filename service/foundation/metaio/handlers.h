// Optional helpers a walk may be handed beside its metadata handler: the
// change journal of a set, forced-resync paths, path translation, volume
// snapshots and file-id resolution. Only the change journal and the forced
// resync list have implementations on this platform; the walk's steps for the
// others run only when a caller supplies one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "types/types.h"

namespace metaio {

// One changed path of the journal: relative to the set's source path, "/"
// separated, "." for the set's folder itself.
struct IChangeListItem {
  std::string RelPath;
  types::ChType ChangeType = types::ChType::NoChange;
  kit::Bytes FileID;
};

struct ChangeListBatch {
  std::vector<IChangeListItem> Items;  // empty: the journal is over
  kit::Bytes Cookie;                   // where to resume after this batch
};

class IChangeListItr {
 public:
  virtual ~IChangeListItr() = default;
  virtual kit::Result<ChangeListBatch> NextBatch() = 0;
};

class IChangeListValidator {
 public:
  virtual ~IChangeListValidator() = default;
  virtual bool IsCookieValid(const kit::Bytes& cookie) = 0;
};

// Asked of an Init failure: true when the set needs a full scan instead.
class ChangeListError {
 public:
  virtual ~ChangeListError() = default;
  virtual bool IsFullScan() const = 0;
};

class IChangeListHandler {
 public:
  virtual ~IChangeListHandler() = default;
  virtual kit::Result<std::shared_ptr<IChangeListItr>> GetIterator() = 0;
  virtual kit::Result<kit::Bytes> GetPostWalkJournalState() = 0;
  virtual kit::Result<kit::Bytes> GetPreWalkJournalState() = 0;
  virtual kit::Result<std::shared_ptr<IChangeListValidator>> Init(types::Fset fset, const kit::Bytes& prevState,
                                                                 bool fullScan) = 0;
};

class IPathResyncItr {
 public:
  virtual ~IPathResyncItr() = default;
  // At most 32 relative paths; an empty list ends the iteration.
  virtual kit::Result<std::vector<std::string>> NextBatch() = 0;
};

class IForceResyncHandler {
 public:
  virtual ~IForceResyncHandler() = default;
  virtual kit::Result<std::shared_ptr<IPathResyncItr>> GetIterator() = 0;
};

// Another form of a change-journal path, or an empty text.
class IChangeListPathTranslator {
 public:
  virtual ~IChangeListPathTranslator() = default;
  virtual std::string GetTranslatedPath(const std::string& path) = 0;
};

// Offered by metadata handlers that accept older stored metadata detectors.
class LegacyMetaCDComparator {
 public:
  virtual ~LegacyMetaCDComparator() = default;
  virtual types::ChType CompareMetaCD(const std::string& relPath, const kit::Bytes& storedMetaCD,
                                      const kit::Bytes& liveMetaCD) = 0;
};

// A volume snapshot under a walk.
class ISnapshotHandler {
 public:
  virtual ~ISnapshotHandler() = default;
  virtual kit::Result<std::string> GetIOPath() = 0;
  virtual kit::Result<std::string> GetSnapShotMountPath() = 0;
  virtual kit::Result<kit::Bytes> GetState() = 0;
  virtual kit::Error Init(types::Fset fset, const kit::Bytes& prevState, bool fullScan) = 0;
};

class ISnapshotHandlerV2 : public ISnapshotHandler {
 public:
  // forceDelete: remove the snapshot instead of keeping it.
  virtual kit::Error Close(bool forceDelete) = 0;
};

// Resolves file ids to paths on a (snapshot) volume.
class IFileIDHandler {
 public:
  virtual ~IFileIDHandler() = default;
  virtual kit::Result<std::string> GetPath(const kit::Bytes& fileID) = 0;
  virtual kit::Error SetVolumePath(const std::string& path) = 0;
};

}  // namespace metaio
