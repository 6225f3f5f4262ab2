// Operation kinds of the conflict checker; the screener and the engine
// session's handle pass the same values through unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace lumarc::conflictchecker {

enum class ConflictCheckOperation : int8_t {
  FileChange = 1,    // a file (or other non-folder object) is added or modified
  FileDelete = 2,    // a file is deleted
  FolderChange = 3,  // a folder is created or its metadata changed
  FolderDelete = 4,  // a folder is deleted
};

inline bool isValid(ConflictCheckOperation op) {
  auto v = static_cast<int8_t>(op);
  return v >= 1 && v <= 4;
}
inline bool isChangeOp(ConflictCheckOperation op) {
  return op == ConflictCheckOperation::FileChange || op == ConflictCheckOperation::FolderChange;
}
inline bool isDeleteOp(ConflictCheckOperation op) {
  return op == ConflictCheckOperation::FileDelete || op == ConflictCheckOperation::FolderDelete;
}

// "FileChange", ... or "Unknown".
std::string String(ConflictCheckOperation op);

}  // namespace lumarc::conflictchecker
