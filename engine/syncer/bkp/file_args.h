#pragma once
// What the service tells the engine about one file it submits: the stat taken
// from the caller's record and the sync method the file goes through.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace syncer::bkp {

struct FileStat {
  uint64_t size = 0;
  uint64_t dusize = 0;
  int64_t mtime = 0;
  std::optional<std::vector<uint8_t>> stat_attr;  // absent when the caller gave none
  uint64_t prev_size = 0;
  uint64_t prev_dusize = 0;
  int64_t prev_mtime = 0;
  bool operator==(const FileStat&) const = default;
};

class FileArgs {
 public:
  FileArgs(FileStat stat, std::string sync_method) : stat(std::move(stat)), sync_method(std::move(sync_method)) {}

  // FileArgs { size: .., dusize: .., mtime: .., prev_size: .., prev_dusize: .., prev_mtime: ..,
  // stat_attr_len: .., sync_method: ".." }; the attribute bytes themselves never appear.
  std::string debug() const;

  FileStat stat;
  std::string sync_method;
};

}  // namespace syncer::bkp
