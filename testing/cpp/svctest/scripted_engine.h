// A scripted engine behind the read-side interfaces of the engine client
// (read session, restore operation, cached read, tree objects, blocks), for
// tests of the restore job. It serves a fixture tree: folders, files with
// "Block", "Zero" and "Sparse" blocks (the last two without data), blobs,
// links and special files with their attribute "i", error entries, dummy
// folders and resume flags. Any call can be scripted to fail (code and abort
// hint), to be delayed, or to be held until released. A journal records
// every call and confirmation in order, with its flag. Nothing leaves the
// process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/error.h"
#include "lumarc/params.h"
#include "lumarc/read_op.h"

namespace svctest {

struct FixtureBlock {
  std::string type;  // "Block", "Zero", "Sparse", or any other kind the engine might send
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string data;  // "Block" only
};

struct FixtureNode {
  std::string path;
  std::string syncMethod;  // "Folder", "FileBlob", "File64K"...; empty for an error entry
  uint64_t size = 0, duSize = 0;
  int64_t mtime = 0;
  std::string statAttr;
  std::map<std::string, std::string> attrs;  // handed out in key order
  std::vector<FixtureBlock> blocks;
  bool dummy = false, resume = false;
  std::string error;  // reason of an error entry
  std::vector<FixtureNode> children;
};

// Fixture builders. `attrs` are the stored attributes ("a", "c", ...).
FixtureNode Folder(std::string path, std::vector<FixtureNode> children = {},
                   std::map<std::string, std::string> attrs = {});
// Blocks of `blockSize` bytes from content; each block whose bytes are all
// zero becomes "Zero". syncMethod e.g. "File64K".
FixtureNode File(std::string path, const std::string& content, std::string syncMethod = "File64K",
                 uint64_t blockSize = 65536, std::map<std::string, std::string> attrs = {});
FixtureNode Blob(std::string path, const std::string& content, std::map<std::string, std::string> attrs = {});
// A link or special file: its data goes in attribute "i".
FixtureNode Special(std::string path, const std::string& data, std::map<std::string, std::string> attrs = {});
FixtureNode ErrorEntry(std::string path, std::string reason);

// The attributes a backup stores for an ordinary object, with the given
// nanosecond modification time.
std::map<std::string, std::string> StoredAttrs(int64_t nanoMtime, uint32_t mode = 0755);

// An engine error as the engine client makes it.
kit::Error EngineError(int64_t code, const std::string& text, bool abortHint);

class ScriptedEngine;

// What a scripted call does instead of (or before) its work.
struct Fault {
  kit::Error err;                      // fails the call
  std::chrono::milliseconds delay{0};  // waits before the call
  bool hold = false;                   // waits until Release
  int times = 1;                       // calls it applies to; 0: every call
};

struct JournalEntry {
  std::string call;  // "NewRead", "InitRestore", "Lookup", "Done", "CleanupAndCheckpoint", ...
  std::string path;  // object or block path, looked-up path; empty for session calls
  bool flag = false;  // writeError of Done and CleanupAndCheckpoint
  int64_t value = 0;  // End's state; a block's offset
  bool operator==(const JournalEntry&) const = default;
};

class ScriptedEngine : public std::enable_shared_from_this<ScriptedEngine> {
 public:
  // The tree's root stands above the restore paths: its children are the
  // restore paths' objects.
  void SetTree(FixtureNode root);
  // Answers of Lookup by path (otherwise a path-not-found engine error).
  void SetLookup(const std::string& path, lumarc::QnObjInfo info);
  void SetEstimate(lumarc::EstimateStats est);
  void SetStats(lumarc::ReadStats s);
  void SetCheckpointFileName(std::string name);

  // Scripts `call` (on `path`, or any path when empty).
  void Script(const std::string& call, Fault f, const std::string& path = "");
  // Once Abort was called, NextObject, NextBlock and NextAttribute fail with
  // err, as an engine that stops its walk at once.
  void FailAfterAbort(kit::Error err);
  // Waits (real time) until a held call is waiting; releases held calls.
  bool AwaitHeld(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Release(const std::string& call);

  std::vector<JournalEntry> Journal();
  std::vector<JournalEntry> JournalOf(const std::string& call);
  // Read sessions, restore operations and cached reads opened and not closed.
  int OpenHandles();

  // The opener to install as the job's NewRead.
  kit::Result<std::shared_ptr<lumarc::ReadOp>> NewRead(const lumarc::ReadParams& p);
  std::optional<lumarc::ReadParams> LastReadParams();
  std::optional<lumarc::RestoreParams> LastRestoreParams();
  std::optional<lumarc::CacheParams> LastCacheParams();
  std::optional<lumarc::StartRestoreParams> LastStartParams();

  // Used by the handles.
  kit::Error Enter(const std::string& call, const std::string& path, bool flag = false, int64_t value = 0);
  void Opened(int delta);
  const FixtureNode& Root() const { return root_; }
  std::optional<lumarc::QnObjInfo> LookupAnswer(const std::string& path);
  lumarc::EstimateStats EstimateAnswer();
  lumarc::ReadStats StatsAnswer();
  std::string CheckpointName();
  void KeepParams(const lumarc::RestoreParams& p);
  void KeepParams(const lumarc::CacheParams& p);
  void KeepParams(const lumarc::StartRestoreParams& p);

 private:
  struct Scripted {
    std::string path;
    Fault fault;
    int used = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  FixtureNode root_;
  std::map<std::string, lumarc::QnObjInfo> lookups_;
  lumarc::EstimateStats est_;
  lumarc::ReadStats stats_;
  std::string ckptName_;
  std::map<std::string, std::vector<Scripted>> scripts_;
  std::map<std::string, int> waiting_;
  std::map<std::string, bool> released_;
  std::vector<JournalEntry> journal_;
  int open_ = 0;
  std::optional<lumarc::ReadParams> readParams_;
  std::optional<lumarc::RestoreParams> restoreParams_;
  std::optional<lumarc::CacheParams> cacheParams_;
  std::optional<lumarc::StartRestoreParams> startParams_;
  kit::Error afterAbort_;
  bool aborted_ = false;
};

// A looked-up folder: stored attributes, times and size.
lumarc::QnObjInfo LookedUpFolder(const std::string& path, int64_t mtime, int64_t nanoMtime, uint64_t size = 4096);

}  // namespace svctest
