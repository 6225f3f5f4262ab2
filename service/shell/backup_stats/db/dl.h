// The SQLite store of the backup statistics over the shell's pool.
#pragma once

#include <memory>
#include <string>

#include "backup_stats/spec.h"
#include "dbconnpool/conn_pool.h"

namespace db {

inline constexpr int kUpsertBatch = 225;  // 900 bound values

// What a tracker read that found no row wraps.
const kit::Error& ErrNoRows();

class dl : public file_extension_stats::spec::BackupStatsDL {
 public:
  dl(std::shared_ptr<logger::Logger> logger, std::shared_ptr<dbconnpool::ConnPool> pool, std::string path);
  ~dl() override;

  kit::Error init();
  kit::Error AddFesRebuildTracker(const file_extension_stats::spec::FesRebuildTrackerEntry& e) override;
  kit::Error ClearStats() override;
  void Close() override;
  kit::Error DeleteALL() override;
  kit::Error DeleteNullExtensionStats() override;
  kit::Error Drop() override;
  kit::Error GetFesRebuildTracker(const std::string& tableName,
                                  file_extension_stats::spec::FesRebuildTrackerEntry* out) override;
  kit::Error GetFileExtensionStats(std::vector<file_extension_stats::spec::FileExtensionStatEntry>* out) override;
  kit::Error UpdateFesRebuildTracker(const std::string& tableName, bool required) override;
  kit::Error UpsertFileExtensionStats(
      const std::vector<file_extension_stats::spec::FileExtensionStatEntry>& entries) override;

  dbconnpool::ConnPool& pool() { return *cPool_; }

 private:
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<dbconnpool::ConnPool> cPool_;
  std::string path_;
};

// Opens (creating when missing) the store with n connections (4 when below 2).
kit::Error New(std::shared_ptr<logger::Logger> logger, const std::string& path, uint32_t n,
               std::unique_ptr<dl>* out);

}  // namespace db
