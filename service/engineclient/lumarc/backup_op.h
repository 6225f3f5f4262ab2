// The engine backup session as its callers see it: the backup job drives the
// snapshot, folders, files, blobs, deletions and engine buffers; the local
// stores keep change-set attributes and read the root listing; the screener
// reaches the session's path conflict checker. lumarc::Backup (backup.h)
// implements it over the engine library; tests of the stores and the
// screener use the in-memory fake of testing/cpp, which answers only the
// operations they use (the others refuse by default).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "conflictchecker/operation.h"
#include "kit/slice.h"
#include "lumarc/lumarc_error.h"
#include "types/lumarc_values.h"
#include "types/types.h"

namespace lumarc {

class QnObjChannelOp;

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

// Engine memory for one block: filled in place, trimmed with SetLen, then
// handed back exactly once (BackupFileOp::Write, BackupOp::BackupBlobV2 or
// BackupOp::FreeMem). Dropped unhanded, it goes back to its session.
class BufferOp {
 public:
  virtual ~BufferOp() = default;
  // Refused above the capacity; the length is then kept.
  virtual kit::Error SetLen(uint64_t n) = 0;
  // The valid bytes, without a copy; valid until the buffer is handed back.
  virtual std::span<uint8_t> Slice() = 0;
  // The whole capacity, for filling.
  virtual std::span<uint8_t> Capacity() = 0;
  virtual std::string GetString() = 0;
};
using BufferPtr = std::unique_ptr<BufferOp>;

// One open engine file of a backup: writes at increasing offsets, its
// attributes, then Commit and Close (Close also after a failure).
class BackupFileOp {
 public:
  virtual ~BackupFileOp() = default;
  // Returns at once when the request cannot be sent; the result is not reported.
  virtual void Close() = 0;
  virtual kit::Error Commit(const FileStat& stat) = 0;
  // The buffer is handed over whatever the result: the caller never returns it.
  virtual kit::Error Write(uint64_t offset, BufferPtr buf) = 0;
  virtual kit::Error WriteAttributes(const AttrMap& attrs) = 0;
};

// A streaming checksum computed by the engine with the snapshot's algorithm.
class ChecksumOp {
 public:
  virtual ~ChecksumOp() = default;
  // Digest size: 20 (SHA-1), 32 (SHA-256), else 0.
  virtual int Size() = 0;
  // prefix followed by the digest. Once only: the object is finished after it.
  virtual std::pair<std::string, kit::Error> Sum(std::string_view prefix) = 0;
  // Bytes taken. `p` must stay unchanged until Write returns.
  virtual std::pair<uint64_t, kit::Error> Write(std::span<const uint8_t> p) = 0;
};


struct StartSnapInfo {
  std::string SnapId;
  types::ResyncInfo ResyncInfo;
  std::string ChecksumAlgo;
};

struct CommitSnapInfo {
  std::string SnapId;
  std::string Name;
};

struct BackupState {
  bool WindowExpired = false;
  bool IsPaused = false;
};

struct NetworkAdapterInfo {
  std::string Name;
  std::string IP;
  bool IsIPv6 = false;
  std::string FriendlyName;
  std::string Description;
  bool IsWireless = false;
  std::string ConnectedWifiSSID;
};

// The engine's counters of one session.
struct BackupStats {
  uint32_t NumQNApiNetworkRetries = 0;
  uint64_t QNApiNetworkRetryDuration = 0;
  uint32_t NumS3ApiNetworkRetries = 0;
  uint64_t S3ApiNetworkRetryDuration = 0;
  uint64_t DataTransferred = 0;
  uint64_t DataTransferredKW = 0;
  uint64_t SrcDataTransferredToCloud = 0;
  uint64_t SrcDataTransferredToKW = 0;
  uint64_t HcacheDeduped = 0;
  uint64_t ProbeDeduped = 0;
  std::map<std::string, uint64_t> ProbeDedupedSyncMethodMap;
  uint64_t UploadDeduped = 0;
  uint64_t FailedBlocksOnCloud = 0;
  uint64_t FailedBlocksOnKW = 0;
  uint64_t FailedBlocksOnQuennar = 0;
  uint64_t BagCount = 0;
  uint64_t BlocksBaggedCount = 0;
  uint64_t SrcBytesBagged = 0;
  uint64_t CompBytesBagged = 0;
  uint64_t QNBytesTransferedInbound = 0;
  uint64_t S3BytesTransferedInbound = 0;
  uint64_t KWBytesTransferedInbound = 0;
  uint64_t QNBytesTransferedOutbound = 0;
  uint64_t S3BytesTransferedOutbound = 0;
  uint64_t KWBytesTransferedOutbound = 0;
  std::vector<std::string> InUseNWInterfacestats;
  uint64_t HcRebuildBlockBMapsWriteElapsed = 0;
  uint64_t HcRebuildBlobBMapsWriteElapsed = 0;
  uint64_t HcRebuildFetchElapsed = 0;
  uint64_t HcRebuildFetchCount = 0;
  uint64_t HcRebuildObjectsReceived = 0;
  uint64_t HcRebuildBMapsReceived = 0;
  uint64_t HcRebuildBlockBMapsWritten = 0;
  uint64_t HcRebuildBlobBMapsWritten = 0;
  uint64_t SmapRebuildObjectsWritten = 0;
  uint64_t SmapRebuildObjectsSent = 0;
  uint64_t CheckpointDiskWriteElapsed = 0;
};

// What InitMap answers: the rebuild stream and whether the local state maps
// are to be dropped and rebuilt.
struct InitMapResult {
  std::shared_ptr<QnObjChannelOp> Receiver;
  bool DropMap = false;
};

// Hash-cache choice (params.h).
struct HCache;
using DataRate = int8_t;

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

// One listed object; valid until its page's Done (a stream object: its own Done).
class QnObjOp {
 public:
  virtual ~QnObjOp() = default;
  virtual uint64_t DUSize() { return 0; }
  virtual std::string ErrCode() { return {}; }
  virtual bool IsUncommitted() { return false; }
  virtual int64_t Mtime() { return 0; }
  virtual std::string Path() = 0;
  virtual uint64_t Size() { return 0; }
  virtual std::vector<std::unique_ptr<QnObjAttrOp>> SliceAttrs() = 0;
  virtual std::string_view StatAttr() { return {}; }
  virtual std::string SyncMethod() { return {}; }
};

// One object of the map-rebuild stream, given back once with Done.
class MapQnObjOp : public QnObjOp {
 public:
  // With `writeError` the engine first records that the object was not taken.
  virtual void Done(bool writeError) = 0;
  // A copy; never an error.
  virtual std::pair<std::string, kit::Error> GetBlobChecksum() = 0;
};

// The map-rebuild stream of InitMap.
class QnObjChannelOp {
 public:
  virtual ~QnObjChannelOp() = default;
  // (object, done, error); the stream's end record never reaches the caller.
  struct Next {
    std::unique_ptr<MapQnObjOp> Obj;
    bool Done = false;
    kit::Error Err;
  };
  virtual Next NextObject() = 0;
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

// The error of an operation a session does not offer.
inline kit::Error NotSupportedBySession(const char* op);

// Operations in the engine session's slot order. Every failure is a
// LumarcError (engine errors keep their code and hint; the client's own have
// code 400 and the hint), except the dispatcher's "dispatcher already closed".
// Every operation may be called from any thread, until Close.
class BackupOp {
 public:
  virtual ~BackupOp() = default;
  virtual kit::Error Abort() { return NotSupportedBySession("Abort"); }
  virtual kit::Result<BufferPtr> AllocMem(uint32_t size) { (void)size; return NotSupportedBySession("AllocMem"); }
  // The buffer is handed over whatever the result (a buffer of another
  // session goes back to that session).
  virtual kit::Error BackupBlobV2(BufferPtr buf, const std::string& path, const FileStat& stat, const AttrMap& attrs,
                                  const std::map<HashAlgo, std::string>* cksums) {
    (void)buf, (void)path, (void)stat, (void)attrs, (void)cksums;
    return NotSupportedBySession("BackupBlobV2");
  }
  // REQUIRES: every other call of the session has returned. No call may follow.
  virtual void Close() {}
  virtual kit::Result<CommitSnapInfo> CommitV3(int64_t customTimeStamp, int64_t utcOffset,
                                               const std::vector<std::string>& tags,
                                               const std::map<std::string, std::string>& eventAttrs) {
    (void)customTimeStamp, (void)utcOffset, (void)tags, (void)eventAttrs;
    return NotSupportedBySession("CommitV3");
  }
  virtual kit::Error CreateFolderV2(const std::string& path, const FileStat& stat, const AttrMap& attrs,
                                    bool skipBatchWait) = 0;
  virtual kit::Error Delete(const std::string& path, uint64_t prevSize, uint64_t prevDuSize, int64_t prevMtime,
                            const std::string& syncMethod, const AttrMap& attrs) {
    (void)path, (void)prevSize, (void)prevDuSize, (void)prevMtime, (void)syncMethod, (void)attrs;
    return NotSupportedBySession("Delete");
  }
  virtual kit::Error DeleteFolder(const std::string& path, uint64_t prevSize, uint64_t prevDuSize, int64_t prevMtime,
                                  const AttrMap& attrs) {
    (void)path, (void)prevSize, (void)prevDuSize, (void)prevMtime, (void)attrs;
    return NotSupportedBySession("DeleteFolder");
  }
  virtual kit::Error End(int8_t state) { (void)state; return NotSupportedBySession("End"); }
  virtual void FreeMem(BufferPtr buf) { (void)buf; }
  virtual kit::Result<AttrInfoVec> GetCSetAttr(const std::vector<std::string>& attrList,
                                               const std::string& nextPageToken) = 0;
  // The same handle for every caller until the session ends.
  virtual std::shared_ptr<ConflictCheckOp> GetConflictCheckOp() = 0;
  virtual NetworkAdapterInfo GetDataAdapterInfo() { return {}; }
  virtual kit::Result<std::string> GetHCFileName(const std::string& path) {
    (void)path;
    return NotSupportedBySession("GetHCFileName");
  }
  virtual std::shared_ptr<ListObjectsOp> GetListObjectsOp() = 0;
  // Refused (400) before a successful Start.
  virtual kit::Result<uint64_t> GetMaxSmallAttrSize() { return NotSupportedBySession("GetMaxSmallAttrSize"); }
  virtual NetworkAdapterInfo GetMetaAdapterInfo() { return {}; }
  virtual kit::Result<std::unique_ptr<ChecksumOp>> GetNewChecksumOp(HashAlgo algo) {
    (void)algo;
    return NotSupportedBySession("GetNewChecksumOp");
  }
  virtual BackupState GetState() { return {}; }
  virtual BackupStats GetStats() { return {}; }
  virtual kit::Result<std::string> GetSyncMethod(const std::string& path, const FileStat& stat,
                                                 const std::string& prevSyncMethod, bool noBlob) {
    (void)path, (void)stat, (void)prevSyncMethod, (void)noBlob;
    return NotSupportedBySession("GetSyncMethod");
  }
  virtual kit::Result<InitMapResult> InitMap(const HCache& hc, const std::vector<std::string>& includeAttrs,
                                             bool forceDownload) {
    (void)hc, (void)includeAttrs, (void)forceDownload;
    return NotSupportedBySession("InitMap");
  }
  virtual void Pause() {}
  virtual kit::Result<std::string> RebuildFileHC(const std::string& path) {
    (void)path;
    return NotSupportedBySession("RebuildFileHC");
  }
  virtual void RefreshBwlimit(uint64_t limit, DataRate unit) { (void)limit, (void)unit; }
  virtual void Resume() {}
  virtual kit::Error SetCSetAttr(const std::map<std::string, std::string>& attrMap) = 0;
  // Seconds, as the service hands them over.
  virtual kit::Error SetDataRetryDuration(uint32_t seconds) {
    (void)seconds;
    return NotSupportedBySession("SetDataRetryDuration");
  }
  virtual kit::Error SetMetaRetryDuration(uint32_t seconds) {
    (void)seconds;
    return NotSupportedBySession("SetMetaRetryDuration");
  }
  virtual kit::Error SetSnapshotAttr(const std::string& name, const std::string& value) {
    return SetSnapshotAttrV2({{name, value}});
  }
  virtual kit::Error SetSnapshotAttrV2(const std::map<std::string, std::string>& attrs) {
    (void)attrs;
    return NotSupportedBySession("SetSnapshotAttrV2");
  }
  virtual kit::Result<StartSnapInfo> Start() { return NotSupportedBySession("Start"); }
  virtual kit::Result<std::unique_ptr<BackupFileOp>> StartFile(const std::string& path, const FileStat& stat,
                                                               const std::string& syncMethod) {
    (void)path, (void)stat, (void)syncMethod;
    return NotSupportedBySession("StartFile");
  }
};

inline kit::Error NotSupportedBySession(const char* op) {
  return NewLumarcError(kit::New(std::string(op) + " is not supported by this session"), ErrLumarcClient, true);
}

}  // namespace lumarc
