// Conventions shared by the per-backup-set stores: statement text built from
// fixed parts and counts only, store file names, file removal.
#pragma once

#include <string>
#include <string_view>

#include "foundation.h"

namespace dbconnpool {

// At most this many bound values in one statement.
inline constexpr int kMaxParams = 900;

// "(?,?,?),(?,?,?)" for rows x cols.
std::string Placeholders(int rows, int cols);
// group repeated rows times joined by " OR "; "0" when rows is 0, so that a
// condition without groups matches nothing.
std::string OrGroups(int rows, std::string_view group);

// dir joined with file_name; refuses a name that could leave dir (a
// separator, a NUL byte, "." or "..", or empty).
storekit::Error StoreFilePath(const std::string& dir, const std::string& file_name,
                              std::string* out);

// Removes a database file and its "-wal"/"-shm" companions, so a recreated
// file never picks up a stale log. The main file's failure is returned
// ("remove <path>: <reason>"); a missing file is no error when missing_ok.
storekit::Error RemoveDbFile(const std::string& path, bool missing_ok);

// Whether an opening error marks the file as corrupt.
bool IsCorruptDBError(const storekit::Error& e);

}  // namespace dbconnpool
