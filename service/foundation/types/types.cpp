#include "types/types.h"

namespace lumarc {

std::string String(HashAlgo a) {
  switch (a) {
    case HashAlgo::SHA1: return "SHA-1";
    case HashAlgo::SHA256: return "SHA-256";
  }
  return "Unknown HashAlgo (" + std::to_string(static_cast<int>(a)) + ")";
}

}  // namespace lumarc

namespace types {

std::string_view String(ChType t) {
  switch (t) {
    case ChType::NoChange: return "NoChange";
    case ChType::Added: return "Added";
    case ChType::Modified: return "Modified";
    case ChType::Deleted: return "Deleted";
    case ChType::StatModified: return "StatModified";
    case ChType::AddedRenameTarget: return "AddedRenameTarget";
    case ChType::RemovedRenameSource: return "RemovedRenameSource";
  }
  return UnknownStr;
}

std::string_view String(ObjType t) {
  switch (t) {
    case ObjType::RegularFile: return "RegularFile";
    case ObjType::Folder: return "Folder";
    case ObjType::BlockDevice: return "BlockDevice";
    case ObjType::CharDevice: return "CharDevice";
    case ObjType::Socket: return "Socket";
    case ObjType::Pipe: return "Pipe";
    case ObjType::SoftLinkFile: return "SoftLinkFile";
    case ObjType::SoftLinkFolder: return "SoftLinkFolder";
    case ObjType::JunctionPoint: return "JunctionPoint";
    case ObjType::ReparsePoint: return "ReparsePoint";
    case ObjType::Unknown: break;
  }
  return UnknownStr;
}

namespace {

struct CounterSpec {
  uint64_t ScanStats::*field;
  std::string_view name;
  TelemetryKind kind;
  bool special;
};

constexpr TelemetryKind C = TelemetryKind::Counter;
constexpr TelemetryKind G = TelemetryKind::Gauge;

// The telemetry table, in the record's order.
const CounterSpec kCounters[] = {
    {&ScanStats::FolderScanned, "folders.scanned", C, false},
    {&ScanStats::FolderAdded, "folders.added", C, false},
    {&ScanStats::FolderModified, "folders.modified", C, false},
    {&ScanStats::FolderStatModified, "folders.folderStatModified", C, false},
    {&ScanStats::FolderDeleted, "folders.deleted", C, false},
    {&ScanStats::FolderMissed, "folders.missed", C, false},
    {&ScanStats::FolderSkipped, "folders.skipped", C, false},
    {&ScanStats::FolderUnchanged, "folders.unchanged", C, false},
    {&ScanStats::FolderIneligible, "folders.ineligible", C, false},
    {&ScanStats::EmptyFolders, "folders.empty", C, false},
    {&ScanStats::AddedEmptyFolders, "folders.addedEmpty", C, false},
    {&ScanStats::ModifiedEmptyFolders, "folders.modifiedEmpty", C, false},
    {&ScanStats::StatModifiedEmptyFolders, "folders.statModifiedEmpty", C, false},
    {&ScanStats::FileScanned, "files.scanned", C, false},
    {&ScanStats::FileAdded, "files.added", C, false},
    {&ScanStats::FileModified, "files.modified", C, false},
    {&ScanStats::FileStatModified, "files.fileStatModified", C, false},
    {&ScanStats::FileDeleted, "files.deleted", C, false},
    {&ScanStats::FileMissed, "files.missed", C, false},
    {&ScanStats::FileSkipped, "files.skipped", C, false},
    {&ScanStats::FileUnchanged, "files.unchanged", C, false},
    {&ScanStats::UploadFailedCount, "uploadFailed", C, false},
    {&ScanStats::FileIneligible, "files.ineligible", C, false},
    {&ScanStats::FileUnknown, "files.unknown", C, false},
    {&ScanStats::ReparsePointSkipped, "files.reparsePointSkipped", C, false},
    {&ScanStats::SpecialFilesSkipped, "files.specialFilesSkipped", C, true},
    {&ScanStats::InvalidEncodingSkipped, "invalidEncodingSkipped", C, false},
    {&ScanStats::LargeFileSkipped, "files.largeFileSkipped", C, false},
    {&ScanStats::SpecialFileAdded, "files.added", C, true},
    {&ScanStats::SpecialFileModified, "files.modified", C, true},
    {&ScanStats::SpecialFileDeleted, "files.deleted", C, true},
    {&ScanStats::SpecialFileMissed, "files.missed", C, true},
    {&ScanStats::SpecialFileUnchanged, "files.unchanged", C, true},
    {&ScanStats::FilesSynced, "files.synced", C, false},
    {&ScanStats::FoldersSynced, "folders.synced", C, false},
    {&ScanStats::SpecialFilesSynced, "files.synced", C, true},
    {&ScanStats::MaxWidth, "maxWidth", G, false},
    {&ScanStats::MaxDepth, "maxDepth", G, false},
    {&ScanStats::ScanRate, "scanRate", G, false},
    {&ScanStats::DataScan, "dataScan", C, false},
    {nullptr, "scanDuration", C, false},  // the one signed counter
    {&ScanStats::FileModifiedPrevSize, "fileModifiedPrevSize", C, false},
    {&ScanStats::DataDeleted, "dataDeleted", C, false},
    {&ScanStats::DataUnchanged, "dataUnchanged", C, false},
};

}  // namespace

void ForEachReportedCounter(const ScanStats& s, const std::function<void(const ScanCounter&)>& fn) {
  for (const auto& c : kCounters) {
    int64_t v = c.field ? static_cast<int64_t>(s.*(c.field)) : s.ScanDuration;
    if (v == 0) continue;
    fn(ScanCounter{c.name, c.kind, c.special, v});
  }
}

}  // namespace types
