#include "smap/fset.h"

#include <sys/stat.h>

#include <cerrno>

#include "dbconnpool/store_util.h"
#include "smap/dl/dl.h"

namespace fset {

namespace {

using storekit::New;
using storekit::Wrap;

class fsetImpl : public spec::Fset {
 public:
  fsetImpl(std::unique_ptr<spec::FsetDL> dl, storekit::LoggerPtr logger, std::string db_file,
           std::string fset_name, uint32_t n_conn, bool valid, bool read_only = false)
      : fsetDL_(std::move(dl)),
        logger_(std::move(logger)),
        dbFile_(std::move(db_file)),
        fsetName_(std::move(fset_name)),
        nConn_(n_conn),
        isStateValid_(valid),
        readOnly_(read_only) {}

  Error AddInFlight(const std::vector<spec::UncommitedEntry>& e) override {
    return fsetDL_->AddInFlight(e);
  }
  void Close() override { fsetDL_->Close(); }
  Error Delete(const std::vector<spec::Entry>& e) override { return fsetDL_->Delete(e); }
  Error DeleteFailed(const std::vector<spec::UncommitedEntry>& e) override {
    return fsetDL_->DeleteFailed(e);
  }
  Error Done(const std::vector<spec::Entry>& e) override { return fsetDL_->Done(e); }
  Error Drop() override {
    if (readOnly_) return New("smap is open read-only");
    return fsetDL_->Drop();
  }
  Error Fail(const std::vector<spec::UncommitedEntry>& e) override { return fsetDL_->Fail(e); }
  Error GetObjectByPath(const std::string& p, std::optional<spec::Entry>* out) override {
    return fsetDL_->GetObjectByPath(p, out);
  }
  Error GetStats(types::FsetStats* out) override { return fsetDL_->GetStats(out); }
  Error Insert(const std::vector<spec::Entry>& e) override { return fsetDL_->InsertOrReplace(e); }
  bool IsValid() override { return isStateValid_; }
  Error ListByFileID(const std::string& id, std::vector<spec::Entry>* out) override {
    return fsetDL_->ListByFileID(id, out);
  }
  Error ListDir(const std::string& folder, std::unique_ptr<spec::Iterator>* out) override {
    return fsetDL_->ListDir(folder, out);
  }
  Error ListFailed(std::unique_ptr<spec::UncommitedEntryIterator>* out) override {
    return fsetDL_->ListFailed(out);
  }
  Error ListInFlight(std::vector<spec::UncommitedEntry>* out) override {
    return fsetDL_->ListInFlight(out);
  }
  Error ResetBlobFileChecksum(const spec::ResetBlobParams& p) override {
    return fsetDL_->ResetBlobFileChecksum(p);
  }
  Error ReInit() override {
    if (readOnly_) return New("smap is open read-only");
    if (Error e = fsetDL_->Drop()) return Wrap(e, "failed to drop db");
    std::unique_ptr<spec::FsetDL> fresh;
    if (Error e = dl::New(logger_, {dbFile_, nConn_, false}, &fresh)) {
      return Wrap(e, "failed to reinitialize fset dl");
    }
    fsetDL_ = std::move(fresh);
    return {};
  }

 private:
  std::unique_ptr<spec::FsetDL> fsetDL_;
  storekit::LoggerPtr logger_;
  std::string dbFile_;
  std::string fsetName_;
  uint32_t nConn_;
  bool isStateValid_;
  bool readOnly_;
};

class emptyIterator : public spec::Iterator {
 public:
  Error Get(std::optional<spec::Entry>* out) override {
    out->reset();
    return {};
  }
  void Incr() override {}
};

class emptyUncommitedEntryIterator : public spec::UncommitedEntryIterator {
 public:
  Error Get(std::optional<spec::UncommitedEntry>* out) override {
    out->reset();
    return {};
  }
  void Incr() override {}
};

class emptySmap : public spec::Fset {
 public:
  Error AddInFlight(const std::vector<spec::UncommitedEntry>&) override { return {}; }
  void Close() override {}
  Error Delete(const std::vector<spec::Entry>&) override { return {}; }
  Error DeleteFailed(const std::vector<spec::UncommitedEntry>&) override { return {}; }
  Error Done(const std::vector<spec::Entry>&) override { return {}; }
  Error Drop() override { return {}; }
  Error Fail(const std::vector<spec::UncommitedEntry>&) override { return {}; }
  Error GetObjectByPath(const std::string&, std::optional<spec::Entry>* out) override {
    out->reset();
    return {};
  }
  Error GetStats(types::FsetStats* out) override {
    *out = {};
    return {};
  }
  Error Insert(const std::vector<spec::Entry>&) override { return {}; }
  bool IsValid() override { return true; }
  Error ListByFileID(const std::string&, std::vector<spec::Entry>* out) override {
    out->clear();
    return {};
  }
  Error ListDir(const std::string&, std::unique_ptr<spec::Iterator>* out) override {
    *out = std::make_unique<emptyIterator>();
    return {};
  }
  Error ListFailed(std::unique_ptr<spec::UncommitedEntryIterator>* out) override {
    *out = std::make_unique<emptyUncommitedEntryIterator>();
    return {};
  }
  Error ListInFlight(std::vector<spec::UncommitedEntry>* out) override {
    out->clear();
    return {};
  }
  Error ReInit() override { return {}; }
  Error ResetBlobFileChecksum(const spec::ResetBlobParams&) override { return {}; }
};

}  // namespace

Error New(storekit::LoggerPtr logger, const spec::SmapFsetParams& params,
          std::shared_ptr<spec::Fset>* out) {
  if (!params.ProgressLogger) return New("progress logger can't be nil");
  std::string db_file;
  if (Error e = dbconnpool::StoreFilePath(params.ConfigDirPath, params.FsetName + "-smap.db",
                                          &db_file)) {
    return e;
  }

  bool valid = true;
  struct stat sb {};
  if (::stat(db_file.c_str(), &sb) != 0) {
    int err = errno;
    if (err != ENOENT || params.ReadOnly) {
      return Wrap(kit::NewPathError("stat", db_file, err), "failed to stat db file");
    }
    valid = false;
  }
  if (params.ReadOnly) {
    std::unique_ptr<spec::FsetDL> d;
    if (Error e = dl::New(logger, {db_file, params.NConn, params.RequireFileID, true}, &d)) {
      return Wrap(e, "failed to initialize fset dl");
    }
    *out = std::make_shared<fsetImpl>(std::move(d), std::move(logger), db_file, params.FsetName,
                                      params.NConn, true, true);
    return {};
  }

  std::unique_ptr<spec::FsetDL> d;
  Error e = dl::New(logger, {db_file, params.NConn, params.RequireFileID}, &d);
  if (e && dbconnpool::IsCorruptDBError(e)) {
    if (logger) {
      logger->Info({"message", "Failed to init smap DB, creating a new smap(rebuild required)",
                    "Fset", params.FsetName, "Error", e.Text()});
    }
    params.ProgressLogger->Log(
        "Failed to init statemap db, dropping and downloading latest smap from server. DB file "
        "path: " + db_file + ". Error: " + e.Text());
    if (Error re = dbconnpool::RemoveDbFile(db_file, false)) {
      return Wrap(re, "failed to remove corrupt smap");
    }
    e = dl::New(logger, {db_file, params.NConn, false}, &d);
    valid = false;
  }
  if (e) return Wrap(e, "failed to initialize fset dl");

  *out = std::make_shared<fsetImpl>(std::move(d), std::move(logger), db_file, params.FsetName,
                                    params.NConn, valid);
  return {};
}

std::shared_ptr<spec::Fset> NewEmptySmap() { return std::make_shared<emptySmap>(); }

}  // namespace fset
