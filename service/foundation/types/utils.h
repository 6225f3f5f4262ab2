// Small shared functions of the data mover: look-up cache, restore path
// functions, cookies, file reference numbers, empty scan statistics, default
// set and snapshot records, error tests and time formatting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/result.h"
#include "types/types.h"

namespace utils {

// A levelled key/value log call: level ("info", "error"), then pairs.
// The service logger adapts itself to this so the utilities stay below it.
using LogFn = std::function<void(std::string_view level, const std::vector<std::pair<std::string, std::string>>& kv)>;

// A bounded cache of folder look-ups; maxSize 0 means no bound. Eviction is
// first in, first out by first insertion.
std::shared_ptr<types::LookupCache> NewLookupCache(int64_t maxSize);

// Lexical cleaning: repeated separators, "." and ".." resolved, no trailing
// separator; "" becomes ".".
std::string CleanPath(std::string_view p);
// Folder part of a path, cleaned ("." when there is none).
std::string DirPath(std::string_view p);

// Cleans every path in place, drops duplicates and paths under another
// listed path (each logged at info), and gives the rest in no fixed order.
// Fails on an empty list and on a path that cleans to "/".
kit::Result<std::vector<std::string>> SanitizeRestorePaths(const LogFn& log, std::vector<std::string>& paths);

// The parent folders of the paths (never "/" or "."), sorted in descending
// byte order; with immediateParentOnly only each path's nearest parent.
std::vector<std::string> GetParentPathList(const std::vector<std::string>& paths, bool immediateParentOnly);

bool IsParent(std::string_view parent, std::string_view child);

// The current time in nanoseconds since 1970, 8 bytes big-endian.
std::string GenerateCookie();

// The 23-byte MessagePack form of an FRN.
kit::Result<std::string> EncodeFRN(const types::FRN& frn);

// dir joined with "<jobID>-checkpoint.db".
std::string GetCheckpointPath(std::string_view dir, uint64_t jobID);

// Zero statistics with the age and size buckets filled in.
types::ScanStats GetEmptyScanTelemetry();

inline constexpr std::string_view kAgeBuckets[] = {"0-90 Days", "90-180 Days", "180-270 Days",
                                                   "270 Days-1 Year", "1-2 Years", "> 2 Years"};
inline constexpr std::string_view kSizeBuckets[] = {"0-1KB", ">1-10KB", ">10-100KB", ">100KB-1MB", ">1-16MB", ">16MB"};

// True when any element occurs inside text (an empty element always does).
template <class List>
bool IsStringPresent(const List& list, std::string_view text) {
  for (const auto& e : list) {
    if (text.find(std::string_view(e)) != std::string_view::npos) return true;
  }
  return false;
}

// True when the first error in the chain that has a code has exactly this one.
bool CheckErrorCode(const kit::Error& err, int64_t code);
// True when the first error in the chain that can tell says it is skippable.
bool IsSkippableError(const kit::Error& err);
// The innermost cause.
kit::Error RootError(const kit::Error& err);

// "0" for 0,0; otherwise local time as "YYYY-MM-DD HH:MM:SS".
std::string FormatUnixTime(int64_t sec, int64_t nsec);

// Logs the open-files limit ("ulimit of process is set to", "Current", "Max").
void LogUlimit(const LogFn& log);

// The default set entry: the whole set counts as added.
class noOpFset : public types::FsetEntry {
 public:
  // REQUIRES: fset outlives this entry.
  explicit noOpFset(types::Fset& fset) : fset_(fset) {}
  int64_t GetPrevMtime() override { return prevMtime_; }
  bool HasSourcePathChanged() override { return false; }
  types::Fset Info() override { return fset_; }
  bool IsAdded() override { return true; }
  bool IsDeleted() override { return false; }
  bool IsFullScan() override { return false; }
  bool IsModified() override { return false; }
  void SetFullScan() override {}
  void SetIOPath(const std::string& p) override { fset_.IOPath = p; }
  kit::Error SetJournalState(const kit::Bytes& s) override {
    fset_.SetPrevJournalState(s);
    return nullptr;
  }
  void SetPrevMtime(int64_t t) override { prevMtime_ = t; }
  kit::Error SetSnapState(const kit::Bytes& s) override {
    fset_.SetPrevSnapshotState(s);
    return nullptr;
  }
  void SetSnapshotPath(const std::string& p) override { fset_.SetSnapshotPath(p); }

 private:
  types::Fset& fset_;
  int64_t prevMtime_ = 0;
};

// The default snapshot information: empty id, zero resync values, algorithm 0.
class noOpSnapShotInfo : public types::SnapshotInfo {
 public:
  lumarc::HashAlgo GetChecksumAlgo() override { return lumarc::HashAlgo{0}; }
  types::ResyncInfo GetResyncInfo() override { return {}; }
  std::string GetSnapID() override { return {}; }
};

}  // namespace utils
