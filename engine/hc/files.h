#pragma once
// File modes of the cache: it lists every backed-up path with its checksum, so its
// directories are private to the user (0700) and its databases too (0600).

#include <string>
#include <system_error>

namespace hc {

// Creates the directory and its missing ancestors with mode 0700.
std::error_code create_private_dirs(const std::string& dir);
// Sets 0600 on a database file and its "-wal"/"-shm" companions that exist.
void restrict_db_file(const std::string& path);

}  // namespace hc
