#pragma once
// The hash-cache kind a backup's hash-cache commands take.

#include <cstdint>
#include <string>

#include "infra/debugfmt.h"

namespace syncer {

struct HCacheType {
  enum class Kind : uint8_t { SQLite = 0, None = 1, CloudSQLite = 2 };
  Kind kind = Kind::None;
  std::string dir;  // root directory (SQLite) or work directory (CloudSQLite), raw bytes

  static HCacheType sqlite(std::string root_dir) { return {Kind::SQLite, std::move(root_dir)}; }
  static HCacheType none() { return {Kind::None, {}}; }
  static HCacheType cloud_sqlite(std::string work_dir) { return {Kind::CloudSQLite, std::move(work_dir)}; }

  // The per-set directory <dir>/<cset id>; empty for None.
  std::string cset_dir(uint32_t cset_id) const {
    if (kind == Kind::None) return {};
    std::string d = dir;
    if (!d.empty() && d.back() != '/') d += '/';
    return d + std::to_string(cset_id);
  }
  // The map checkpoint file: "mapckpt" in the SQLite root; none for the other kinds.
  std::string map_ckpt_path() const {
    if (kind != Kind::SQLite) return {};
    std::string d = dir;
    if (!d.empty() && d.back() != '/') d += '/';
    return d + "mapckpt";
  }

  // SQLiteHCache { hc_root_dir: ".." } / NoHCache / CloudSQLiteHC { work_dir: ".." }
  std::string debug() const {
    switch (kind) {
      case Kind::SQLite: return infra::debugfmt::Record("SQLiteHCache").field("hc_root_dir", dir).finish();
      case Kind::CloudSQLite: return infra::debugfmt::Record("CloudSQLiteHC").field("work_dir", dir).finish();
      default: return "NoHCache";
    }
  }
};

}  // namespace syncer
