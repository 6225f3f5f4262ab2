// The writers of the stored formats: the engine stat with its stat
// attribute, and the attribute map sent with each object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dataio/read_handler.h"
#include "kit/result.h"
#include "logger/logger.h"
#include "lumarc/backup_op.h"
#include "screener/spec.h"
#include "types/types.h"

namespace backup {

// The set's type that marks a system-state set ("FsetType" attribute).
inline constexpr types::FsetType FsetTypeSystemState = 1;

// What the attribute map depends on besides the item.
struct AttrSettings {
  bool CTimeInSec = false;                   // "t" and creation time in seconds
  types::AttrBackupOption AttrBackupOption = 0;
  types::FsetType FsetType = types::OrdinaryFset;
  std::string SourcePath;  // the set's source path ("SPath")
  uint64_t MaxSmallAttrSize = 0;  // the engine's limit for "v", "ResourceType" and "w"
};

// The engine stat of an item with its stat attribute. Detectors over 64
// bytes fail the object (job error, no abort hint).
kit::Result<lumarc::FileStat> getLuStats(const screener::spec::Item& item, uint8_t version);

// The attribute map of an item without the source handle's records.
kit::Result<lumarc::AttrMap> getAttrs(const screener::spec::Item& item, const AttrSettings& s);

// getAttrs plus the extended-attribute record ("j") and list ("s") of the
// open source object. Failures are logged and come back as job errors
// without the abort hint.
kit::Result<lumarc::AttrMap> populateAttrs(const screener::spec::Item& item, const AttrSettings& s,
                                           dataio::BackupFile& src, logger::Logger* log);

}  // namespace backup
