// The vocabulary every data-moving component of the service shares: backup
// sets, change and object types, content rules, captured attributes, file
// information, proxies, scan statistics, error views and plug-in interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "kit/slice.h"
#include "types/lumarc_values.h"

namespace types {

using OffsetT = uint64_t;
using SizeT = uint64_t;

enum class ChType : uint8_t {
  NoChange = 0,
  Added = 1,
  Modified = 2,
  Deleted = 3,
  StatModified = 4,
  AddedRenameTarget = 5,
  RemovedRenameSource = 6,
};

enum class ObjType : uint8_t {
  RegularFile = 1,
  Folder = 2,
  BlockDevice = 4,
  CharDevice = 5,
  Socket = 6,
  Pipe = 7,
  SoftLinkFile = 8,
  SoftLinkFolder = 9,
  JunctionPoint = 10,
  ReparsePoint = 11,
  Unknown = 99,  // a file-system object of no other kind
};

inline constexpr std::string_view UnknownStr = "Unknown";

// Names of the values; "Unknown" for any other value.
std::string_view String(ChType t);
std::string_view String(ObjType t);

// Bit set of an entry.
using EntryFlag = uint8_t;
inline constexpr EntryFlag Encrypted = 0x01;   // file encrypted on disk
inline constexpr EntryFlag Checkpoint = 0x02;  // item that only records walk progress
inline constexpr EntryFlag EmptyDir = 0x04;    // deletion of an empty folder; not counted in scan statistics
inline constexpr EntryFlag RootFolder = 0x08;  // the backup set's root folder
// The same bit as the backup job names it when it hands the root to the engine.
inline constexpr EntryFlag SkipBatchWait = RootFolder;

enum class ScanType : uint8_t { Full = 1, Incremental = 2 };
enum class WalkType : uint8_t { PathWalk = 1, IDWalk = 2 };

// Which special objects a walk keeps (reparse points are always skipped).
enum class SpecialFileType : uint8_t {
  KeepLinksOnly = 0,  // skips devices, sockets and pipes; keeps symbolic links and junctions
  KeepAll = 1,
  SkipAll = 2,  // skips devices, sockets, pipes, symbolic links and junctions
};

using FsetType = uint8_t;  // 0: an ordinary set
inline constexpr FsetType OrdinaryFset = 0;

using ProxyType = std::string;  // "http", "socks4" or "socks5"
inline constexpr std::string_view ProxyHTTP = "http";
inline constexpr std::string_view ProxySOCKS4 = "socks4";
inline constexpr std::string_view ProxySOCKS5 = "socks5";

using FileRestoreOption = uint8_t;  // 1 to 5

// Extra attributes stored with each object.
using AttrBackupOption = uint64_t;
inline constexpr AttrBackupOption AttrBackupCksum = 0x01;       // "Cksum"
inline constexpr AttrBackupOption AttrBackupChangeType = 0x02;  // "ChangeType"
inline constexpr AttrBackupOption AttrBackupATime = 0x04;       // "ATime"
inline constexpr AttrBackupOption AttrBackupMime = 0x08;        // "Mime"
inline constexpr AttrBackupOption AttrBackupSourcePath = 0x10;

using AttrRestoreOption = uint8_t;
using MetadataPrefix = std::string;
using JournalState = kit::Bytes;
using SnapshotState = kit::Bytes;

inline constexpr std::string_view BaseFsetDirectoryPath = ".";
// Error texts that mark a local database as corrupt.
inline constexpr std::string_view CorruptDBErrList[] = {
    "database disk image is malformed",
    "file is not a database",
    "malformed database schema",
    "invalid database entry",
};
inline constexpr std::string_view SupportedSmapRebuildAttrs[] = {"v", "w", "ResourceType"};
inline constexpr std::string_view DummySmapAttrValue = "DummySmapAttrValue";

// File-level error codes the walk tests or sets.
inline constexpr int64_t EPPerm = 300005;
inline constexpr int64_t EFilePathExceedsMaxAllowedPathLength = 300014;

// The content rule of a backup set. Stored as a MessagePack map of all 19
// fields under "a".."s", in this order; a nil list or byte string is written
// as nil.
struct ContentRule {
  kit::Slice<std::string> IncludeTypes;
  kit::Slice<std::string> ExcludeTypes;
  kit::Slice<std::string> IncludeFolders;
  kit::Slice<std::string> ExcludeFolders;
  bool CaseInsensitiveIncExc = false;
  kit::Slice<std::string> GlobalExcludeTypes;
  kit::Slice<std::string> GlobalExcludeFolders;
  kit::Slice<std::string> GlobalRegex;
  kit::Slice<std::string> OnlineMailExcludes;
  kit::Slice<std::string> PathSelection;
  kit::Slice<std::string> MimeTypes;
  bool AdcBaud = false;
  bool NetworkPathExclusion = false;
  bool RelativePathExclusion = false;
  bool SkipEmptyFolders = false;
  bool ExcludeTRM = false;
  bool DataAccessAllowed = false;
  bool FsetAtStorageAccount = false;
  kit::Bytes AccessTierPolicy;

  static constexpr const char* kKitName = "ContentRule";
  static constexpr auto kitFields() {
    return kit::Fields(
        KIT_FIELD(ContentRule, IncludeTypes).Mp("a"), KIT_FIELD(ContentRule, ExcludeTypes).Mp("b"),
        KIT_FIELD(ContentRule, IncludeFolders).Mp("c"), KIT_FIELD(ContentRule, ExcludeFolders).Mp("d"),
        KIT_FIELD(ContentRule, CaseInsensitiveIncExc).Mp("e"), KIT_FIELD(ContentRule, GlobalExcludeTypes).Mp("f"),
        KIT_FIELD(ContentRule, GlobalExcludeFolders).Mp("g"), KIT_FIELD(ContentRule, GlobalRegex).Mp("h"),
        KIT_FIELD(ContentRule, OnlineMailExcludes).Mp("i"), KIT_FIELD(ContentRule, PathSelection).Mp("j"),
        KIT_FIELD(ContentRule, MimeTypes).Mp("k"), KIT_FIELD(ContentRule, AdcBaud).Mp("l"),
        KIT_FIELD(ContentRule, NetworkPathExclusion).Mp("m"), KIT_FIELD(ContentRule, RelativePathExclusion).Mp("n"),
        KIT_FIELD(ContentRule, SkipEmptyFolders).Mp("o"), KIT_FIELD(ContentRule, ExcludeTRM).Mp("p"),
        KIT_FIELD(ContentRule, DataAccessAllowed).Mp("q"), KIT_FIELD(ContentRule, FsetAtStorageAccount).Mp("r"),
        KIT_FIELD(ContentRule, AccessTierPolicy).Mp("s"));
  }
  friend bool operator==(const ContentRule&, const ContentRule&) = default;
};

// One backup set during a job.
class Fset {
 public:
  std::string Name;
  std::string SourcePath;
  std::string DestPath;  // "/" followed by the request's destination
  std::string IOPath;    // where the set's files are read; starts equal to SourcePath
  kit::Bytes WorkloadCustomAttrs;
  ContentRule BackupContents;
  bool IsIgnorable = false;
  FsetType Type = OrdinaryFset;

  bool GetPendingFullScan() const { return pendingFullScan_; }
  const kit::Bytes& GetPrevJournalState() const { return prevJournalState_; }
  const kit::Bytes& GetPrevSnapshotState() const { return prevSnapshotState_; }
  const std::string& GetPrevSourcePath() const { return prevSourcePath_; }
  const std::string& GetSnapshotPath() const { return snapshotPath_; }
  const ContentRule& GetPrevBackupContents() const { return prevBackupContents_; }
  void SetPendingFullScan(bool v) { pendingFullScan_ = v; }
  void SetPrevJournalState(kit::Bytes v) { prevJournalState_ = std::move(v); }
  void SetPrevSnapshotState(kit::Bytes v) { prevSnapshotState_ = std::move(v); }
  void SetPrevSourcePath(std::string v) { prevSourcePath_ = std::move(v); }
  void SetSnapshotPath(std::string v) { snapshotPath_ = std::move(v); }
  void SetPrevBackupContents(ContentRule v) { prevBackupContents_ = std::move(v); }

 private:
  kit::Bytes prevJournalState_;
  kit::Bytes prevSnapshotState_;
  std::string prevSourcePath_;
  ContentRule prevBackupContents_;
  std::string snapshotPath_;
  bool pendingFullScan_ = false;
};

// Attributes captured for one object; times in nanoseconds since 1970 UTC
// unless said otherwise.
struct ActiveAttr {
  int64_t NanoCreationTime = 0;
  int64_t CreationTime = 0;  // seconds
  int64_t NanoAccessTime = 0;
  int64_t NanoChangeTime = 0;
  int64_t NanoMtime = 0;
  std::string OwnerName;
  uint32_t MDAttr = 0;
  kit::Bytes ACL;
  uint8_t ACLVer = 0;
  uint32_t Mode = 0;     // portable mode word
  uint32_t SysMode = 0;  // the system's own mode word
  bool OneDriveOnDemand = false;
  std::string MIMEType;
  kit::Bytes CustomMetadata;
  kit::Bytes GUID;
  kit::Bytes ResourceType;
  kit::Bytes ResourceID;
  kit::Bytes ModifiedBy;
  kit::Bytes Tags;
  kit::Bytes TierInfo;

  static constexpr const char* kKitName = "ActiveAttr";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ActiveAttr, NanoCreationTime), KIT_FIELD(ActiveAttr, CreationTime),
                       KIT_FIELD(ActiveAttr, NanoAccessTime), KIT_FIELD(ActiveAttr, NanoChangeTime),
                       KIT_FIELD(ActiveAttr, NanoMtime), KIT_FIELD(ActiveAttr, OwnerName),
                       KIT_FIELD(ActiveAttr, MDAttr), KIT_FIELD(ActiveAttr, ACL), KIT_FIELD(ActiveAttr, ACLVer),
                       KIT_FIELD(ActiveAttr, Mode), KIT_FIELD(ActiveAttr, SysMode),
                       KIT_FIELD(ActiveAttr, OneDriveOnDemand), KIT_FIELD(ActiveAttr, MIMEType),
                       KIT_FIELD(ActiveAttr, CustomMetadata), KIT_FIELD(ActiveAttr, GUID),
                       KIT_FIELD(ActiveAttr, ResourceType), KIT_FIELD(ActiveAttr, ResourceID),
                       KIT_FIELD(ActiveAttr, ModifiedBy), KIT_FIELD(ActiveAttr, Tags), KIT_FIELD(ActiveAttr, TierInfo));
  }
  friend bool operator==(const ActiveAttr&, const ActiveAttr&) = default;
};

// Bits of ActiveAttr::Mode.
inline constexpr uint32_t ModePerm = 0777;
inline constexpr uint32_t ModeSetuid = 1u << 23;
inline constexpr uint32_t ModeSetgid = 1u << 22;
inline constexpr uint32_t ModeSticky = 1u << 20;
inline constexpr uint32_t ModeDir = 1u << 31;
inline constexpr uint32_t ModeSymlink = 1u << 27;
inline constexpr uint32_t ModeDevice = 1u << 26;
inline constexpr uint32_t ModeNamedPipe = 1u << 25;
inline constexpr uint32_t ModeSocket = 1u << 24;
inline constexpr uint32_t ModeCharDevice = 1u << 21;  // with ModeDevice

struct Stat {
  int64_t Mtime = 0;      // seconds
  int64_t NanoMtime = 0;  // nanoseconds since 1970
  SizeT Size = 0;
  SizeT DUSize = 0;  // disk usage; 0 when not measured

  static constexpr const char* kKitName = "Stat";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Stat, Mtime), KIT_FIELD(Stat, NanoMtime), KIT_FIELD(Stat, Size),
                       KIT_FIELD(Stat, DUSize));
  }
  friend bool operator==(const Stat&, const Stat&) = default;
};

// What a stat call returns.
class FileInfo {
 public:
  types::Stat Stat;
  ActiveAttr Attrs;  // empty when attributes were skipped
  ObjType Type = ObjType::Unknown;
  EntryFlag Flag = 0;
  kit::Bytes ACLSum;  // SHA-1 of Attrs.ACL
  kit::Error Err;     // a non-fatal error met while gathering the information

  const kit::Bytes& GetFileID() const { return fileID_; }
  void SetFileID(kit::Bytes id) { fileID_ = std::move(id); }

 private:
  kit::Bytes fileID_;
};

// One entry of a folder listing.
struct FSDirEntry {
  std::string Name;
  ObjType Type = ObjType::Unknown;
  kit::Bytes FileID;
  types::FileInfo FileInfo;
  EntryFlag Flag = 0;
  kit::Error Err;  // a per-entry failure
};

struct DirEntry : FSDirEntry {
  kit::Bytes DataChangeDetector;
  kit::Bytes MetaChangeDetector;
};

// A 128-bit file reference number.
struct FRN {
  int64_t LowIno = 0;
  int64_t HighIno = 0;
  static constexpr const char* kKitName = "FRN";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(FRN, LowIno).Mp("a"), KIT_FIELD(FRN, HighIno).Mp("b")); }
  friend bool operator==(const FRN&, const FRN&) = default;
};

struct ProxyInfo {
  types::ProxyType ProxyType;
  std::string ProxyAddress;  // host and port
  std::string ProxyUserName;
  std::string ProxyPassword;  // a secret: never logged
  bool ProxyAuth = false;
};

// Results of the proxy-token calls.
struct NTLMNegotiateToken {
  std::string Token;
  std::string Cookie;  // the negotiate context
};
struct KrbNegotiateToken {
  std::string Token;
  std::string GSSAPI;
  std::string Cookie;
};

class NTLMProxyAuth {
 public:
  virtual ~NTLMProxyAuth() = default;
  // (proxy address, negotiate context, challenge)
  virtual kit::Result<std::string> GetNTLMAuthenticateToken(const std::string& proxyAddress,
                                                             const std::string& negotiateContext,
                                                             const std::string& challenge) = 0;
  virtual kit::Result<NTLMNegotiateToken> GetNTLMNegotiateToken(const std::string& proxyAddress) = 0;
};

class KerberosProxyAuth {
 public:
  virtual ~KerberosProxyAuth() = default;
  virtual kit::Result<std::string> GetKrbAuthenticateToken(const std::string& a, const std::string& b,
                                                            const std::string& c) = 0;
  virtual kit::Result<KrbNegotiateToken> GetKrbNegotiateToken(const std::string& proxyAddress) = 0;
};

// The proxy setting of a job.
struct Proxy {
  std::vector<ProxyInfo> Proxies;
  bool AllowWithoutProxy = false;  // a direct connection may be tried
  std::shared_ptr<NTLMProxyAuth> NTLMAuthHandler;
  std::shared_ptr<KerberosProxyAuth> KerberosAuthHandler;
};

struct AgeDist {
  std::string AgeStr;
  uint64_t Count = 0;
  uint64_t Size = 0;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(AgeDist, AgeStr), KIT_FIELD(AgeDist, Count), KIT_FIELD(AgeDist, Size));
  }
  friend bool operator==(const AgeDist&, const AgeDist&) = default;
};

struct SizeDist {
  std::string SizeStr;
  uint64_t Count = 0;
  uint64_t Size = 0;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(SizeDist, SizeStr), KIT_FIELD(SizeDist, Count), KIT_FIELD(SizeDist, Size));
  }
  friend bool operator==(const SizeDist&, const SizeDist&) = default;
};

// Scan statistics of one backup set.
struct ScanStats {
  bool ScanComplete = false;
  types::ScanType ScanType = types::ScanType::Full;
  uint64_t FolderScanned = 0;
  uint64_t FolderAdded = 0;
  uint64_t FolderModified = 0;
  uint64_t FolderStatModified = 0;
  uint64_t FolderDeleted = 0;
  uint64_t FolderMissed = 0;
  uint64_t FolderSkipped = 0;
  uint64_t FolderUnchanged = 0;
  uint64_t FolderIneligible = 0;
  uint64_t EmptyFolders = 0;
  uint64_t AddedEmptyFolders = 0;
  uint64_t ModifiedEmptyFolders = 0;
  uint64_t StatModifiedEmptyFolders = 0;
  std::vector<AgeDist> FolderDistByAge;
  uint64_t FileScanned = 0;
  uint64_t FileAdded = 0;
  uint64_t FileModified = 0;
  uint64_t FileStatModified = 0;
  uint64_t FileDeleted = 0;
  uint64_t FileMissed = 0;
  uint64_t FileSkipped = 0;
  uint64_t FileUnchanged = 0;
  uint64_t UploadFailedCount = 0;
  uint64_t FileIneligible = 0;
  uint64_t FileUnknown = 0;
  uint64_t ReparsePointSkipped = 0;
  uint64_t SpecialFilesSkipped = 0;
  uint64_t InvalidEncodingSkipped = 0;
  uint64_t LargeFileSkipped = 0;
  uint64_t SpecialFileAdded = 0;
  uint64_t SpecialFileModified = 0;
  uint64_t SpecialFileDeleted = 0;
  uint64_t SpecialFileMissed = 0;
  uint64_t SpecialFileUnchanged = 0;
  uint64_t FilesSynced = 0;
  uint64_t FoldersSynced = 0;
  uint64_t SpecialFilesSynced = 0;
  std::vector<AgeDist> FileDistByAge;
  std::vector<SizeDist> FileDistBySize;
  std::vector<AgeDist> FileChangedDistByAge;
  std::vector<SizeDist> FileChangedDistBySize;
  uint64_t MaxWidth = 0;
  uint64_t MaxDepth = 0;
  uint64_t ScanRate = 0;
  uint64_t DataScan = 0;
  int64_t ScanDuration = 0;  // seconds
  bool SnapshotSuccess = false;
  uint64_t FileModifiedPrevSize = 0;
  uint64_t DataDeleted = 0;
  uint64_t DataUnchanged = 0;
  bool IsSpecialFset = false;
};

enum class TelemetryKind { Counter, Gauge };

// One reported counter of ScanStats: its telemetry name, kind, and whether
// it is reported with the attribute type:special.
struct ScanCounter {
  std::string_view name;
  TelemetryKind kind;
  bool special;
  int64_t value;  // counters are reported as signed values
};

// Calls fn for every reported counter that is not 0, in the table's order.
void ForEachReportedCounter(const ScanStats& s, const std::function<void(const ScanCounter&)>& fn);

struct Record {
  std::string Path;
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(Record, Path)); }
};

struct ObjParams {
  std::string Path;
  types::ObjType ObjType = types::ObjType::Unknown;
  EntryFlag Flag = 0;
};

struct FsetStats {
  uint64_t FileCount = 0;
  uint64_t FolderCount = 0;
  uint64_t SpecialFileCount = 0;
  uint64_t FileSize = 0;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(FsetStats, FileCount), KIT_FIELD(FsetStats, FolderCount),
                       KIT_FIELD(FsetStats, SpecialFileCount), KIT_FIELD(FsetStats, FileSize));
  }
  friend bool operator==(const FsetStats&, const FsetStats&) = default;
};

struct UserInformation {
  std::string User;
  kit::Slice<std::string> UserGroups;
  kit::Slice<std::string> DeniedUserGroups;
};

struct ResyncInfo {
  lumarc::ResyncMode Mode = lumarc::ResyncMode::ResyncModeOff;
  lumarc::ResyncStage Stage = lumarc::ResyncStage::MapResyncStage;
  bool CacheResync = false;
  friend bool operator==(const ResyncInfo&, const ResyncInfo&) = default;
};

struct LookupCacheStats {
  uint64_t HitCount = 0;
  uint64_t MissCount = 0;
  friend bool operator==(const LookupCacheStats&, const LookupCacheStats&) = default;
};

// ---- Error views: an error kind derives from the views it answers; ask the
// chain with kit::As<View>(err) or the helpers below. ----

class OstrandError {
 public:
  virtual ~OstrandError() = default;
  virtual bool IsBackupWindowExpired() const = 0;
  virtual bool IsErrCacheIO() const = 0;
  virtual bool IsErrCacheUnavailable() const = 0;
  virtual bool IsErrCacheVolumeFull() const = 0;
  virtual bool IsErrCacheVolumeUnmounted() const = 0;
  virtual bool IsNetworkError() const = 0;
  virtual bool IsNetworkInterfaceBlackListedError() const = 0;
  virtual bool IsNetworkInterfaceUnavailableError() const = 0;
  virtual bool IsNetworkInterfaceWhiteListedError() const = 0;
  virtual bool IsNoSpaceLeft() const = 0;
  virtual bool IsProxyAuthenticationError() const = 0;
  virtual bool IsServerCertificateError() const = 0;
  virtual bool IsServiceUnavailableError() const = 0;
  virtual bool IsSessionCancelled() const = 0;
  virtual bool IsSessionRetry() const = 0;
  virtual bool IsTokenExpired() const = 0;
};

// The view that gives an error's numeric code. (The operation is Code():
// C++ does not let a member share its class's name.)
class ErrorCode {
 public:
  virtual ~ErrorCode() = default;
  virtual int64_t Code() const = 0;
};

class DiskErrors {
 public:
  virtual ~DiskErrors() = default;
  virtual bool IsNoSpaceLeft() const = 0;
};

class Existence {
 public:
  virtual ~Existence() = default;
  virtual bool IsExist() const = 0;
  virtual bool IsNotExist() const = 0;
};

class SkippableErrors {
 public:
  virtual ~SkippableErrors() = default;
  virtual bool IsSkippable() const = 0;
};

class ConflictCheckerError {
 public:
  virtual ~ConflictCheckerError() = default;
  virtual bool IsAbortable() const = 0;
};

inline const OstrandError* AsOstrandError(const kit::Error& e) { return kit::As<OstrandError>(e); }
inline const ErrorCode* AsErrorCode(const kit::Error& e) { return kit::As<ErrorCode>(e); }

// ---- Plug-in interfaces ----

class MimeDetector {
 public:
  virtual ~MimeDetector() = default;
  virtual kit::Result<std::string> GetMimeType(const ObjParams& p) = 0;
  virtual kit::Result<std::string> GetMimeTypeFromCache(const ObjParams& p) = 0;
};

class RecordIterator {
 public:
  virtual ~RecordIterator() = default;
  virtual kit::Result<Record> Get() = 0;
  virtual void Incr() = 0;
};

class SelectiveDeletionHandler {
 public:
  virtual ~SelectiveDeletionHandler() = default;
  virtual kit::Result<std::vector<std::string>> GetFilesForDeletion(RecordIterator& it) = 0;
};

class SnapshotInfo {
 public:
  virtual ~SnapshotInfo() = default;
  virtual lumarc::HashAlgo GetChecksumAlgo() = 0;
  virtual ResyncInfo GetResyncInfo() = 0;
  virtual std::string GetSnapID() = 0;
};

// Text keys, boolean values; safe for concurrent use.
class LookupCache {
 public:
  virtual ~LookupCache() = default;
  struct Found {
    bool value = false;
    bool found = false;
  };
  virtual Found Get(const std::string& key) = 0;
  virtual LookupCacheStats GetStats() = 0;
  virtual void Store(const std::string& key, bool value) = 0;
};

class FsetEntry {
 public:
  virtual ~FsetEntry() = default;
  virtual int64_t GetPrevMtime() = 0;
  virtual bool HasSourcePathChanged() = 0;
  virtual Fset Info() = 0;
  virtual bool IsAdded() = 0;
  virtual bool IsDeleted() = 0;
  virtual bool IsFullScan() = 0;
  virtual bool IsModified() = 0;
  virtual void SetFullScan() = 0;
  virtual void SetIOPath(const std::string& p) = 0;
  virtual kit::Error SetJournalState(const kit::Bytes& s) = 0;
  virtual void SetPrevMtime(int64_t t) = 0;
  virtual kit::Error SetSnapState(const kit::Bytes& s) = 0;
  virtual void SetSnapshotPath(const std::string& p) = 0;
};

}  // namespace types
