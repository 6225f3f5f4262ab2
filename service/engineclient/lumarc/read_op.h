// What the read side of the engine client hands out: the read session, the
// restore operation and its tree objects, the cached read and the network
// check, as interfaces the jobs (and their tests) script, with the records
// they answer with. Only operations with behaviour are declared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "lumarc/backup_op.h"

namespace lumarc {

struct ReadStats {
  uint32_t NumQNApiNetworkRetries = 0;
  uint64_t QNApiNetworkRetryDuration = 0;
  uint32_t NumS3ApiNetworkRetries = 0;
  uint64_t S3ApiNetworkRetryDuration = 0;
  uint64_t DataTransferred = 0;
  uint64_t DataTransferredKW = 0;
  uint64_t BlocksRestoredFromBag = 0;
  uint64_t BlocksRestoredRegular = 0;
  uint64_t RestoredBagCompBytes = 0;
  uint64_t QNBytesTransferedInbound = 0;
  uint64_t S3BytesTransferedInbound = 0;
  uint64_t KWBytesTransferedInbound = 0;
  uint64_t QNBytesTransferedOutbound = 0;
  uint64_t S3BytesTransferedOutbound = 0;
  uint64_t KWBytesTransferedOutbound = 0;
};

struct ErrorInfo {
  std::string Code;
  std::string Msg;
};

struct ChunkObjInfo {
  std::string BlockID;
  std::string Checksum;
  std::string ChecksumAlgo;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  bool Success = false;
  ErrorInfo Error;
};

struct QnObjStatInfo {
  uint64_t Size = 0;
  uint64_t DUSize = 0;
  int64_t Mtime = 0;
  std::string SyncMethod;
  std::string StatAttr;
};

struct FetchComponentInfo {
  std::string Id;
  QnObjStatInfo Stat;
  std::vector<ChunkObjInfo> Chunks;
  std::map<std::string, std::string> Attrs;
  bool Last = false;
  std::string ErrorCode;
  std::string ErrorMsg;
};

// An owned copy of one snapshot object.
struct QnObjInfo {
  std::string ObjectPath;
  uint64_t ObjectDuSize = 0;
  int64_t ObjectMtime = 0;
  uint64_t ObjectSize = 0;
  std::string ObjectSyncMethod;
  std::string ObjectStatAttr;
  std::string ErrorCode;
  std::string ErrorMsg;
  std::map<std::string, std::string> ObjectAttrs;
  bool Uncommitted = false;
  bool IsQuarantined = false;
  bool LargeAttrExist = false;
  std::string TargetPath;
  bool Success = false;
  bool Last = false;
  std::vector<FetchComponentInfo> Components;

  uint64_t Size() const { return ObjectSize; }
  uint64_t DUSize() const { return ObjectDuSize; }
  int64_t Mtime() const { return ObjectMtime; }
  const std::string& SyncMethod() const { return ObjectSyncMethod; }
  const std::string& StatAttr() const { return ObjectStatAttr; }
  const std::string& Path() const { return ObjectPath; }
  const std::string& ErrCode() const { return ErrorCode; }
  bool IsUncommitted() const { return Uncommitted; }
};

struct FileDistributionItem {
  uint64_t KeyRange = 0;
  uint64_t FileSizeStat = 0;
  uint64_t FileCountStat = 0;
};

struct EstimateStats {
  uint64_t Size = 0;
  uint64_t FileCount = 0;
  uint64_t FolderCount = 0;
  std::vector<FileDistributionItem> FileDistribution;
};

struct StartRestoreParams {
  std::vector<std::string> Paths;
  std::vector<std::string> IncludeAttrs;
  std::vector<std::string> ExcludeAttrs;
};

// The caller's copy of one attribute of a restore object.
struct AttrObj {
  std::string Path;
  Attrs Attr;
};

class BlockDataOp;
class ObjectDataOp;

// What a Next... call gives: the next thing, or done; a failed call is not done.
template <class T>
struct NextResult {
  T Value{};
  bool Done = false;
  kit::Error Err;
};

// One block of a restore file. Readers view engine memory until FreeMem
// (the bytes) or CleanupAndCheckpoint (the record); afterwards they read as
// empty, and the two calls refuse a second use with code 400.
class BlockDataOp {
 public:
  virtual ~BlockDataOp() = default;
  virtual std::string BlockType() = 0;
  virtual kit::Error CleanupAndCheckpoint(bool writeError) = 0;
  virtual kit::Error FreeMem() = 0;
  virtual uint64_t Length() = 0;
  virtual uint64_t Offset() = 0;
  virtual std::string Path() = 0;
  virtual void SetLen(uint64_t n) = 0;
  virtual std::string_view Slice() = 0;
};

// One object of the restore tree, handed out by Start (the root) or by a
// folder's NextObject. Done gives it back; later use is refused with 400 and
// readers read as empty.
class ObjectDataOp {
 public:
  virtual ~ObjectDataOp() = default;
  virtual uint64_t DUSize() = 0;
  virtual kit::Error Done(bool writeError) = 0;
  virtual bool Dummy() = 0;
  virtual std::string Error() = 0;
  virtual kit::Error FolderInitDone() = 0;
  virtual int64_t Mtime() = 0;
  virtual NextResult<AttrObj> NextAttribute() = 0;
  virtual NextResult<std::unique_ptr<BlockDataOp>> NextBlock() = 0;
  virtual NextResult<std::unique_ptr<ObjectDataOp>> NextObject() = 0;
  // NextObject without holding the caller's thread: `then` gets the result
  // once, on whichever thread has it, and should only hand it off. Blocking
  // unless the implementation knows better.
  using NextObjectDone = std::function<void(NextResult<std::unique_ptr<ObjectDataOp>>)>;
  virtual void NextObjectThen(NextObjectDone then) { then(NextObject()); }
  virtual std::string Path() = 0;
  virtual bool Resume() = 0;
  virtual uint64_t Size() = 0;
  virtual std::string_view StatAttr() = 0;
  virtual std::string SyncMethod() = 0;
};

class RestoreOp {
 public:
  virtual ~RestoreOp() = default;
  virtual void Abort() = 0;
  virtual kit::Error Close() = 0;
  virtual kit::Result<EstimateStats> Estimate(const std::vector<std::string>& paths,
                                              const std::vector<uint64_t>& estimateDistributionKeys) = 0;
  // Empty on any failure (logged); the restore job refuses an empty name.
  virtual std::string GetCheckpointFileName() = 0;
  virtual kit::Result<std::unique_ptr<ObjectDataOp>> Start(const StartRestoreParams& p) = 0;
};

class CachedReadOp {
 public:
  virtual ~CachedReadOp() = default;
  virtual kit::Error Close() = 0;
};

struct RestoreParams;
struct CacheParams;

class ReadOp {
 public:
  virtual ~ReadOp() = default;
  virtual void Close() = 0;
  virtual void Done() = 0;
  virtual kit::Error End(int8_t state) = 0;
  virtual std::shared_ptr<ListObjectsOp> GetListObjectsOp() = 0;
  virtual ReadStats GetStats() = 0;
  virtual kit::Result<std::unique_ptr<CachedReadOp>> InitCache(const CacheParams& p) = 0;
  virtual kit::Result<std::unique_ptr<RestoreOp>> InitRestore(const RestoreParams& p) = 0;
  virtual kit::Result<QnObjInfo> Lookup(const std::string& path, const std::vector<std::string>& includeAttrs) = 0;
};

// Network check.
inline constexpr const char* kConnectivityOK = "ok";
inline constexpr const char* kConnectivityFailed = "failed";

struct ConnectivityResult {
  std::string Status;
  kit::Error Err;  // the engine's error for "failed"
};

struct TargetStoreConnectivityResult {
  std::string URL;
  std::string Type;
  ConnectivityResult Result;
};

class NetworkCheckOp {
 public:
  virtual ~NetworkCheckOp() = default;
  virtual kit::Result<std::vector<TargetStoreConnectivityResult>> CheckDataConnectivity() = 0;
  virtual kit::Result<ConnectivityResult> CheckMetaConnectivity() = 0;
  virtual void Close() = 0;
};

}  // namespace lumarc
