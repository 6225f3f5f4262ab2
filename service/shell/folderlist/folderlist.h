// Folder listing, the directory filter and the state-map listing behind the
// desktop client's folder views.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "folderlist/spec.h"
#include "fs/fs.h"
#include "kit/clock.h"
#include "kit/result.h"
#include "logger/logger.h"
#include "mime/magicmime.h"
#include "smapreader/spec.h"
#include "types/types.h"

namespace folderlist {

// The set's name that lists whole drives: its entries are asked of the
// filters by their path below the source path itself.
inline constexpr char kAllDrivesFsetName[] = "All Drives";
// The path-selection rule that selects everything from the root.
inline constexpr char kSelectAllRule[] = "+/";

// Entries per state-map page, and the idle time after which a reader closes
// its connections (and an abandoned listing is released).
inline constexpr uint64_t kSmapPageSize = 100;
inline constexpr uint32_t kSmapReaderIdleSeconds = 1800;

// The content rule a listing asks about: the set's own, with network-path
// exclusion as given.
types::ContentRule contentRuleOf(const brackwell::backup::spec::Fset& f, bool networkPathExclusion);

// The folder listing of one request. The MIME detector is made only when the
// set's filter asks for MIME rules; failing to make it fails New.
kit::Result<std::shared_ptr<spec::ListFolderHandle>> New(std::shared_ptr<logger::Logger> log,
                                                         const spec::FolderListingRequest& req);

class folderListing : public spec::ListFolderHandle {
 public:
  void Close() override;
  kit::Slice<spec::DirEntry> ListFolder() override;

  std::shared_ptr<logger::Logger> logger;
  brackwell::backup::spec::Fset fset;
  std::string relativePath;
  std::shared_ptr<types::MimeDetector> mimeDetector;               // may be none
  std::shared_ptr<magicmime::types::MagicMimePool> magicPool;      // may be none
  std::shared_ptr<fs::FileSystem> fs;
  std::vector<std::string> networkPaths;
  brackwell::backup::spec::NetworkPathExclusion networkPathExclusion = 0;

 private:
  kit::Error checkListedFolder() const;
};

// The sets' roots against their own rules (every path selected).
class directoryFiltering {
 public:
  directoryFiltering(std::shared_ptr<logger::Logger> log, std::vector<brackwell::backup::spec::Fset> sets)
      : logger_(std::move(log)), fsetList_(std::move(sets)) {}
  // Never fails: a set whose filter cannot be built ends the list.
  kit::Slice<spec::DirpathEntry> FilterDirectoryPaths();

 private:
  std::shared_ptr<logger::Logger> logger_;
  std::vector<brackwell::backup::spec::Fset> fsetList_;
};

// The state-map listings in progress, by cookie.
struct SmapReaderCache {
  struct Entry {
    std::shared_ptr<smapreader::spec::FsetSmapReader> reader;
    std::unique_ptr<smapreader::spec::RecordIterator> iter;
    kit::Time lastUse;
  };
  std::map<std::string, Entry> smapReaderMap;
  uint64_t prevCookie = 0;
  // Cookies of listings released while abandoned: asking for one fails as a
  // closed reader would, and never starts a fresh listing.
  std::set<std::string> released;
};

// One per server, shared by every "/listsmap" call.
class SmapListing {
 public:
  explicit SmapListing(std::shared_ptr<logger::Logger> log) : logger_(std::move(log)) {}
  ~SmapListing();
  SmapListing(const SmapListing&) = delete;
  SmapListing& operator=(const SmapListing&) = delete;

  // Up to 100 paths and the cookie to continue with (empty at the end).
  kit::Error ListSmap(const spec::FolderListingRequest& req, kit::Slice<spec::SmapEntry>* entries,
                      std::string* cookie);

  // Listings held now (tests).
  size_t Open();

 private:
  void releaseAbandonedLocked(kit::Time now);

  std::shared_ptr<logger::Logger> logger_;
  std::mutex mu_;  // held for a whole ListSmap call
  SmapReaderCache cache_;
};

}  // namespace folderlist
