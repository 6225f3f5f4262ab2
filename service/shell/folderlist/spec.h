// The records of the folder views the desktop client shows: one level of a
// folder with each entry's exclusion state, the sets' roots against their
// rules, and the paths a set's state map holds.
#pragma once

#include <string>
#include <vector>

#include "backup/spec/spec.h"
#include "kit/fields.h"
#include "kit/slice.h"

namespace folderlist::spec {

// The body of "/listfolder" and "/listsmap".
struct FolderListingRequest {
  std::string RelativePath;  // below the set's source; empty for the source itself
  brackwell::backup::spec::Fset Fset;
  std::string ConfigDir;  // the state maps lie in its folder "smap"
  brackwell::backup::spec::MimeConfig MimeConfig;
  std::string SmapListingCookie;  // empty to start a listing
  kit::Slice<std::string> NetworkPaths;
  brackwell::backup::spec::NetworkPathExclusion NetworkPathExclusion = 0;

  static constexpr const char* kKitName = "FolderListingRequest";
  static constexpr auto kitFields() {
    using R = FolderListingRequest;
    return kit::Fields(KIT_FIELD(R, RelativePath).Json("relative_path"), KIT_FIELD(R, Fset).Json("fset"),
                       KIT_FIELD(R, ConfigDir).Json("configDBDirPath"), KIT_FIELD(R, MimeConfig).Json("mimeConfig"),
                       KIT_FIELD(R, SmapListingCookie).Json("smapListingCookie"),
                       KIT_FIELD(R, NetworkPaths).Json("networkPaths"),
                       KIT_FIELD(R, NetworkPathExclusion).Json("networkPathExclusion"));
  }
};

struct DirEntry {
  std::string Name;
  bool IsDir = false;
  bool IsHidden = false;
  bool IsExcluded = false;      // refused by the rules with every path selected
  bool IsPathExcluded = false;  // admitted by the rules with the set's own path selection
  bool IsReparsePoint = false;  // a symbolic link, junction or reparse point

  static constexpr const char* kKitName = "DirEntry";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(DirEntry, Name).Json("name"), KIT_FIELD(DirEntry, IsDir).Json("is_dir"),
                       KIT_FIELD(DirEntry, IsHidden).Json("is_hidden"),
                       KIT_FIELD(DirEntry, IsExcluded).Json("is_excluded"),
                       KIT_FIELD(DirEntry, IsPathExcluded).Json("is_path_excluded"),
                       KIT_FIELD(DirEntry, IsReparsePoint).Json("is_path_reparse_point"));
  }
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// The body of "/dirfilter".
struct DirPathFilteringRequest {
  kit::Slice<brackwell::backup::spec::Fset> FsetList;

  static constexpr const char* kKitName = "DirPathFilteringRequest";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(DirPathFilteringRequest, FsetList).Json("fset_list"));
  }
};

struct DirpathEntry {
  std::string Path;  // the set's source path
  bool IsExcluded = false;

  static constexpr const char* kKitName = "DirpathEntry";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(DirpathEntry, Path).Json("name"),
                       KIT_FIELD(DirpathEntry, IsExcluded).Json("is_excluded"));
  }
  friend bool operator==(const DirpathEntry&, const DirpathEntry&) = default;
};

struct SmapEntry {
  std::string Path;  // relative path recorded in the state map

  static constexpr const char* kKitName = "SmapEntry";
  static constexpr auto kitFields() { return kit::Fields(KIT_FIELD(SmapEntry, Path).Json("path")); }
  friend bool operator==(const SmapEntry&, const SmapEntry&) = default;
};

// One folder listing, for one call.
class ListFolderHandle {
 public:
  virtual ~ListFolderHandle() = default;
  // Releases the MIME instance pool when there is one.
  virtual void Close() = 0;
  // Never fails: what cannot be listed gives an empty list (and a log line).
  virtual kit::Slice<DirEntry> ListFolder() = 0;
};

}  // namespace folderlist::spec
