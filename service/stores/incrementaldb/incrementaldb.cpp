#include "incrementaldb/incrementaldb.h"

#include "dbconnpool/store_util.h"
#include "incrementaldb/dl/dl.h"

namespace incrementaldb {

namespace {

using storekit::New;
using storekit::Wrap;
using types::ChType;

class treeDB : public spec::IncrementalTree {
 public:
  treeDB(std::unique_ptr<spec::IncrementalTreeDL> d, storekit::LoggerPtr logger, std::string file,
         uint32_t n_conn)
      : dl_(std::move(d)), logger_(std::move(logger)), file_(std::move(file)), nConn_(n_conn) {}

  Error AddEntries(std::vector<spec::Entry>& entries) override {
    if (entries.empty()) return {};
    for (const auto& e : entries) {
      if (e.ChType == ChType::NoChange || e.ChType == ChType::StatModified) {
        return New("invalid change type '" + std::to_string(static_cast<int>(e.ChType)) + "'");
      }
    }
    for (auto& e : entries) {
      if (e.ChType == ChType::Modified) e.ChType = ChType::Added;
    }
    return dl_->AddEntries(entries);
  }
  void Close() override { dl_->Close(); }
  Error Drop() override { return dl_->Drop(); }
  Error GetEntriesForAddModify(std::unique_ptr<spec::Iterator>* out) override {
    return dl_->GetEntriesForAddModify(out);
  }
  Error GetEntriesForDeletion(std::unique_ptr<spec::Iterator>* out) override {
    return dl_->GetEntriesForDeletion(out);
  }
  Error GetRemovedRenameSourceEntries(std::vector<std::string>* out) override {
    return dl_->GetEntriesByChType(ChType::RemovedRenameSource, out);
  }
  Error GetResumeCookie(std::string* out) override { return dl_->GetResumeCookie(out); }
  Error UpdateResumeCookie(const std::string& cookie) override {
    return dl_->UpdateResumeCookie(cookie);
  }
  Error ReInit() override {
    if (Error e = dl_->Drop()) return Wrap(e, "failed to drop incremental db");
    std::unique_ptr<spec::IncrementalTreeDL> fresh;
    if (Error e = dl::New(logger_, file_, nConn_, &fresh)) {
      return Wrap(e, "failed to reinitialize incremental db dl");
    }
    dl_ = std::move(fresh);
    return {};
  }

 private:
  std::unique_ptr<spec::IncrementalTreeDL> dl_;
  storekit::LoggerPtr logger_;
  std::string file_;
  uint32_t nConn_;
};

}  // namespace

Error FilePath(const std::string& config_dir, int64_t job_id, const std::string& fset_name,
               std::string* out) {
  return dbconnpool::StoreFilePath(
      config_dir, std::to_string(job_id) + "-" + fset_name + "-incremental.db", out);
}

Error New(storekit::LoggerPtr logger, const std::string& file_path, uint32_t n_conn,
          std::shared_ptr<spec::IncrementalTree>* out) {
  std::unique_ptr<spec::IncrementalTreeDL> d;
  Error e = dl::New(logger, file_path, n_conn, &d);
  if (e && dbconnpool::IsCorruptDBError(e)) {
    if (logger) {
      logger->Info({"message", "Failed to init incremental db, creating new", "Error", e.Text()});
    }
    if (Error re = dbconnpool::RemoveDbFile(file_path, false)) {
      return Wrap(re, "failed to remove corrupt incremental db");
    }
    e = dl::New(logger, file_path, n_conn, &d);
  }
  if (e) return Wrap(e, "failed to initialize incremental db dl");
  *out = std::make_shared<treeDB>(std::move(d), std::move(logger), file_path, n_conn);
  return {};
}

}  // namespace incrementaldb
