// The state map's records and interfaces: one SQLite file per backup set with
// every backed-up object and the set's uncommitted (in-flight, failed) entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbconnpool/foundation.h"

namespace fset::spec {

using storekit::Error;

// One smap row. Paths are relative to the set root, "/"-separated, "." the
// root itself. Byte fields are opaque; empty bytes are stored as NULL.
struct Entry {
  std::string Path;
  std::string FileID;
  types::ObjType Type = types::ObjType::Unknown;
  uint8_t SyncMethod = 0;
  int64_t MTime = 0;  // whole seconds
  types::SizeT Size = 0;
  std::string MetaCD;
  std::string DataCD;
  std::string Cksum;  // carried by callers, never stored
  std::string GUID;
  std::string ResourceType;
  std::string ResourceID;
};

// One tlog row; the state (1 in flight, 2 failed) is the operation's.
struct UncommitedEntry {
  std::string Path;
  uint8_t FailStage = 0;
  types::ObjType Type = types::ObjType::Unknown;
  std::string GUID;  // not stored
  std::string ResourceType;
  std::string ResourceID;
};

struct ResetBlobParams {
  std::string Path;
  std::string GUID;
  std::string ResourceID;
};

struct SmapFsetParams {
  std::string ConfigDirPath;
  std::string FsetName;
  uint32_t NConn = 0;
  storekit::ProgressLogPtr ProgressLogger;
  bool RequireFileID = false;
  // Reads an existing map and never creates, converts, recreates or deletes
  // it: for readers beside a running backup (statistics).
  bool ReadOnly = false;
};

struct SmapFsetDLParams {
  std::string DbFile;
  uint32_t NConn = 0;
  bool RequireFileID = false;
  bool ReadOnly = false;  // read-only connections, the version checked, no schema statements
};

// Paged listing: Get returns the current row (none at the end) without
// moving; Incr moves on. Used by one task.
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual Error Get(std::optional<Entry>* out) = 0;
  virtual void Incr() = 0;
};

class UncommitedEntryIterator {
 public:
  virtual ~UncommitedEntryIterator() = default;
  virtual Error Get(std::optional<UncommitedEntry>* out) = 0;
  virtual void Incr() = 0;
};

// The data layer: owns one connection pool on one file.
class FsetDL {
 public:
  virtual ~FsetDL() = default;
  virtual Error AddInFlight(const std::vector<UncommitedEntry>& entries) = 0;
  virtual void Close() = 0;
  virtual Error Delete(const std::vector<Entry>& entries) = 0;
  virtual Error DeleteFailed(const std::vector<UncommitedEntry>& entries) = 0;
  virtual Error Done(const std::vector<Entry>& entries) = 0;
  virtual Error Drop() = 0;
  virtual Error Fail(const std::vector<UncommitedEntry>& entries) = 0;
  virtual Error GetObjectByPath(const std::string& path, std::optional<Entry>* out) = 0;
  virtual Error GetStats(types::FsetStats* out) = 0;
  virtual Error InsertOrReplace(const std::vector<Entry>& entries) = 0;
  virtual Error ListByFileID(const std::string& file_id, std::vector<Entry>* out) = 0;
  virtual Error ListDir(const std::string& folder, std::unique_ptr<Iterator>* out) = 0;
  virtual Error ListFailed(std::unique_ptr<UncommitedEntryIterator>* out) = 0;
  virtual Error ListInFlight(std::vector<UncommitedEntry>* out) = 0;
  virtual Error ResetBlobFileChecksum(const ResetBlobParams& p) = 0;
};

}  // namespace fset::spec

namespace screener::spec {

// The part of the state map the backup job uses.
class SMAPCrud {
 public:
  virtual ~SMAPCrud() = default;
  virtual fset::spec::Error AddInFlight(const std::vector<fset::spec::UncommitedEntry>& e) = 0;
  virtual void Close() = 0;
  virtual fset::spec::Error Drop() = 0;
  virtual fset::spec::Error Fail(const std::vector<fset::spec::UncommitedEntry>& e) = 0;
  virtual fset::spec::Error GetObjectByPath(const std::string& path,
                                            std::optional<fset::spec::Entry>* out) = 0;
  virtual fset::spec::Error Insert(const std::vector<fset::spec::Entry>& e) = 0;
  virtual bool IsValid() = 0;
  virtual fset::spec::Error ReInit() = 0;
  virtual fset::spec::Error ResetBlobFileChecksum(const fset::spec::ResetBlobParams& p) = 0;
};

}  // namespace screener::spec

namespace fset::spec {

// The state-map store.
class Fset : public screener::spec::SMAPCrud {
 public:
  virtual Error Delete(const std::vector<Entry>& entries) = 0;
  virtual Error DeleteFailed(const std::vector<UncommitedEntry>& entries) = 0;
  virtual Error Done(const std::vector<Entry>& entries) = 0;
  virtual Error GetStats(types::FsetStats* out) = 0;
  virtual Error ListByFileID(const std::string& file_id, std::vector<Entry>* out) = 0;
  virtual Error ListDir(const std::string& folder, std::unique_ptr<Iterator>* out) = 0;
  virtual Error ListFailed(std::unique_ptr<UncommitedEntryIterator>* out) = 0;
  virtual Error ListInFlight(std::vector<UncommitedEntry>* out) = 0;
};

}  // namespace fset::spec
