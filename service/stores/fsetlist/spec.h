// The backup-set list: every set that earlier backups of this device stored
// (name, destination, content rule, journal and snapshot states, per-set
// cookie), kept in "fsetlist.db" or, in cloud hash-cache mode, as one value in
// a change-set attribute on storage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbconnpool/foundation.h"
#include "kit/fields.h"
#include "kit/slice.h"
#include "lumarc/backup_op.h"

namespace fsetlist::spec {

using storekit::Error;

// One stored set. Byte fields tell absent (nil) from empty: an update keeps
// the stored value of an absent one and clears it with an empty one.
struct FsetAttr {
  std::string Name;
  std::string DestPath;  // the key of the list
  uint8_t BkpContentVer = 0;
  kit::Bytes BkpContent;  // MessagePack of a ContentRule
  kit::Bytes JournalState;
  kit::Bytes SnapshotState;
  kit::Bytes Cookie;

  static constexpr const char* kKitName = "FsetAttr";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(FsetAttr, Name).Mp("a"), KIT_FIELD(FsetAttr, DestPath).Mp("b"),
                       KIT_FIELD(FsetAttr, BkpContentVer).Mp("c").MpCompact(),
                       KIT_FIELD(FsetAttr, BkpContent).Mp("d"), KIT_FIELD(FsetAttr, JournalState).Mp("e"),
                       KIT_FIELD(FsetAttr, SnapshotState).Mp("f"), KIT_FIELD(FsetAttr, Cookie).Mp("g"));
  }
  friend bool operator==(const FsetAttr&, const FsetAttr&) = default;
};

// The stored content rule of a set.
struct ContentRule {
  std::string SourcePath;
  types::ContentRule BackupContents;
  bool PendingFullScan = false;

  static constexpr const char* kKitName = "ContentRule";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(ContentRule, SourcePath).Mp("a"), KIT_FIELD(ContentRule, BackupContents).Mp("b"),
                       KIT_FIELD(ContentRule, PendingFullScan).Mp("c"));
  }
};

inline constexpr uint8_t kContentRuleVersion = 1;

// The value of change-set attribute "x".
struct FsetListAttr {
  bool Dirty = false;
  std::map<std::string, FsetAttr> FsetAttrMap;
  uint64_t Version = 1;

  static constexpr const char* kKitName = "FsetListAttr";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(FsetListAttr, Dirty).Mp("a"), KIT_FIELD(FsetListAttr, FsetAttrMap).Mp("b"),
                       KIT_FIELD(FsetListAttr, Version).Mp("c").MpCompact());
  }
};

inline constexpr uint64_t kFsetListAttrVersion = 1;

enum class FsetListState : uint8_t { Loaded = 0, Open = 1, Synced = 2 };

// What the cloud list's GetCookie answers for a list a job left dirty.
inline constexpr std::string_view RebuildCookie = "rebuild";

// Attribute names on storage.
inline constexpr const char* kListCookieAttr = "q";  // change set: list cookie
inline constexpr const char* kListAttr = "x";        // change set: the cloud list
inline constexpr const char* kNameAttr = "o";        // set folder: name
inline constexpr const char* kRuleAttr = "l";        // set folder: content rule
inline constexpr const char* kRuleVersionAttr = "m"; // set folder: content-rule version
inline constexpr const char* kJournalAttr = "n";     // set folder: journal state
inline constexpr const char* kSnapshotAttr = "p";    // set folder: snapshot state
inline constexpr const char* kCookieAttr = "k";      // set folder: per-set cookie

class FsetListDL {
 public:
  virtual ~FsetListDL() = default;
  virtual void Close() = 0;
  virtual Error Delete(const std::string& destPath) = 0;
  virtual Error Drop() = 0;
  virtual Error GetCookie(std::string* out) = 0;
  virtual Error GetFsetCookie(const std::string& destPath, std::string* out) = 0;
  virtual Error Insert(const FsetAttr& f) = 0;
  virtual Error List(std::vector<FsetAttr>* out) = 0;
  virtual Error SetCookie(const std::string& cookie) = 0;
  virtual Error Sync() = 0;
  virtual Error UpdateOrInsert(const FsetAttr& f) = 0;
};

class FsetList {
 public:
  virtual ~FsetList() = default;
  virtual void Close() = 0;
  virtual Error Delete(const std::string& destPath) = 0;
  virtual Error GetFsetCookie(const std::string& destPath, std::string* out) = 0;
  virtual Error Insert(const FsetAttr& f) = 0;
  // Agrees the list with storage, then gives one entry per set: policy sets
  // (Added, Modified, NoChange) and stored sets no longer in the policy
  // (Deleted). Policy sets are shared with the entries.
  virtual Error Reconcile(const std::vector<std::shared_ptr<types::Fset>>& fsets,
                          const std::shared_ptr<lumarc::BackupOp>& lu,
                          std::vector<std::shared_ptr<types::FsetEntry>>* out) = 0;
  virtual Error Sync() = 0;
  virtual Error UpdateOrInsert(const FsetAttr& f) = 0;
};

}  // namespace fsetlist::spec
