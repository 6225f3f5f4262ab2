// The engine backup session as the local stores and the screener use it:
// change-set attributes, set-folder creation with attributes, the root
// listing, and the session's handle on the path conflict checker.
// The engine client implements these over the engine library; tests use the
// in-memory fake of testing/cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "conflictchecker/operation.h"
#include "kit/slice.h"
#include "lumarc/lumarc_error.h"

namespace lumarc {

// Stat handed to the engine with every call that takes one.
struct FileStat {
  uint64_t DuSize = 0;
  int64_t Mtime = 0;
  uint64_t Size = 0;
  uint64_t PrevDusize = 0;
  int64_t PrevMtime = 0;
  uint64_t PrevSize = 0;
  kit::Bytes StatAttr;
};

// One attribute value; attribute maps go from attribute name to it.
struct AttrValue {
  kit::Bytes AttrBuf;
  std::string Encrypt;
};
using AttrMap = std::map<std::string, AttrValue>;

struct Attrs {
  std::string AttrID;
  kit::Bytes AttrBuf;
};

// One page of change-set attributes; an empty token marks the last page.
struct AttrInfoVec {
  std::string NextQNPageToken;
  std::vector<Attrs> AttrInfoList;
  const std::string& NextPageToken() const { return NextQNPageToken; }
};

// One attribute of a listed object: views valid until its page's Done.
class QnObjAttrOp {
 public:
  virtual ~QnObjAttrOp() = default;
  virtual std::string_view AttrBuf() = 0;
  virtual std::string AttrId() = 0;
};

// One listed object; valid until its page's Done.
class QnObjOp {
 public:
  virtual ~QnObjOp() = default;
  virtual std::string Path() = 0;
  virtual std::vector<std::unique_ptr<QnObjAttrOp>> SliceAttrs() = 0;
};

// One listing page of engine memory, given back once with Done.
class QnObjVecOp {
 public:
  virtual ~QnObjVecOp() = default;
  virtual void Done() = 0;
  virtual std::vector<std::unique_ptr<QnObjOp>> Slice() = 0;
};

class ListObjectsOp {
 public:
  virtual ~ListObjectsOp() = default;
  // The snapshot's root folder with all attributes, one page; the first
  // object is the root itself.
  virtual kit::Result<std::unique_ptr<QnObjVecOp>> ListRootDir() = 0;
};

using ConflictCheckOperation = conflictchecker::ConflictCheckOperation;

// The session's path conflict checker; every error it returns is a
// LumarcError with code ErrConflictCheck. Safe for concurrent use.
class ConflictCheckOp {
 public:
  virtual ~ConflictCheckOp() = default;
  // errCode: the operation's engine result code, 0 when it succeeded.
  virtual kit::Error CloseOp(uint64_t seqID, uint64_t errCode) = 0;
  // Blocks until the operation may proceed.
  virtual kit::Error GetClearance(uint64_t seqID) = 0;
  virtual kit::Result<uint64_t> OpenOp(const std::string& path, ConflictCheckOperation op) = 0;
};

class BackupOp {
 public:
  virtual ~BackupOp() = default;
  virtual kit::Error CreateFolderV2(const std::string& path, const FileStat& stat, const AttrMap& attrs,
                                    bool skipBatchWait) = 0;
  virtual kit::Result<AttrInfoVec> GetCSetAttr(const std::vector<std::string>& attrList,
                                               const std::string& nextPageToken) = 0;
  // The same handle for every caller until the session ends.
  virtual std::shared_ptr<ConflictCheckOp> GetConflictCheckOp() = 0;
  virtual std::shared_ptr<ListObjectsOp> GetListObjectsOp() = 0;
  virtual kit::Error SetCSetAttr(const std::map<std::string, std::string>& attrMap) = 0;
};

}  // namespace lumarc
