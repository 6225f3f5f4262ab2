// The routes of the folder views: can-terminate, folder and state-map
// listing, the directory filter and the folder statistics aggregation.
#include "restserver/folder_routes.h"

#include <filesystem>

#include "backup/job.h"
#include "dataplanewg/dataplanewg.h"
#include "folderlist/folderlist.h"
#include "folderstataggregator/fsa.h"
#include "logger/missed_file.h"
#include "restserver/restserver.h"
#include "svcerror/svcerror.h"

namespace restserver {

namespace {

kit::Error checkMissedFileLog(const AggregationRequest& r) {
  if (!brackwell::backup::oneFileName(r.MissedFileLoggerName)) {
    return kit::New("invalid missed file log name '" + r.MissedFileLoggerName + "'");
  }
  if (!std::filesystem::path(r.LogDirectory).is_absolute() || r.LogDirectory.find('\0') != std::string::npos) {
    return kit::New("log directory '" + r.LogDirectory + "' is not an absolute path");
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<folderlist::SmapListing> RestServer::smapListing() {
  std::lock_guard l(smapListingMu_);
  if (!smapListing_) smapListing_ = std::make_shared<folderlist::SmapListing>(logger_);
  return smapListing_;
}

void RestServer::canTerminate(ResponseWriter& w, const Request&) {
  (void)writeSuccess(w, CanTerminateResponse{dataplaneWG_->IsDone()});
}

void RestServer::listFolder(ResponseWriter& w, const Request& r) {
  folderlist::spec::FolderListingRequest req;
  if (kit::Error err = kit::json::Decode(r.Body, req)) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(err, "failed to parse folder listing request"), w);
    return;
  }
  auto listing = folderlist::New(logger_, req);
  if (!listing.ok()) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(listing.error(), "failed to initialize folder listing"), w);
    return;
  }
  (void)writeSuccess(w, FolderListResponse{(*listing)->ListFolder()});
  (*listing)->Close();
}

void RestServer::listSmap(ResponseWriter& w, const Request& r) {
  folderlist::spec::FolderListingRequest req;
  if (kit::Error err = kit::json::Decode(r.Body, req)) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(err, "failed to parse folder listing request"), w);
    return;
  }
  SmapListResponse out;
  if (kit::Error err = smapListing()->ListSmap(req, &out.SmapEntries, &out.Cookie)) {
    writeWrappedServiceError(svcerror::InternalError, err, w);
    return;
  }
  (void)writeSuccess(w, out);
}

void RestServer::dirFilter(ResponseWriter& w, const Request& r) {
  folderlist::spec::DirPathFilteringRequest req;
  if (kit::Error err = kit::json::Decode(r.Body, req)) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(err, "failed to parse dir path filtering request"), w);
    return;
  }
  folderlist::directoryFiltering f(logger_, std::vector<brackwell::backup::spec::Fset>(req.FsetList));
  (void)writeSuccess(w, DirPathFilterResponse{f.FilterDirectoryPaths()});
}

void RestServer::startAggregation(ResponseWriter& w, const Request& r) {
  AggregationRequest req;
  if (kit::Error err = kit::json::Decode(r.Body, req)) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(err, "failed to parse aggregation request"), w);
    return;
  }
  // The names come from the request: the log must stay inside its folder.
  if (kit::Error err = checkMissedFileLog(req)) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(err, "failed to start folder aggregation job"), w);
    return;
  }
  auto missed = logger::NewMissedFileLogger(req.LogDirectory, req.MissedFileLoggerName, logger::kAggregationLog, {});
  createOrUpdateFolderStatsAggregatorObj();
  auto agg = folderStatsAggregator();
  if (!agg) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(kit::New("no folder stats aggregator"), "failed to start folder aggregation job"),
                             w);
    return;
  }

  const bool exclusionOn = req.NetworkPathExclusion == brackwell::backup::spec::ExcludeInFilter;
  folderstataggregator::spec::StartAggregationParameters p;
  p.Logger = logger_;
  p.Fset = brackwell::backup::spec::ToTypesFset(req.Fset, req.NetworkPathExclusion);
  p.ConfigDirPath = (std::filesystem::path(req.ConfigDBDirPath) / "smap").string();
  p.UseEstimate = true;
  p.Mlogger = missed;
  p.MimeConfig = req.MimeConfig;
  p.UserInformation = req.UserInformation;
  p.BackupAllUsersData = req.Fset.BackupFilter.BackupAllUsersData;
  if (userTaskProcessor_) p.UserTaskChan = userTaskProcessor_->TaskChan;
  p.ScanWorkerCount = req.ScanWorkerCount;
  p.TroubleshootParams = req.TroubleshootParams;
  if (exclusionOn) p.NetworkPathsToExclude.assign(req.NetworkPaths.begin(), req.NetworkPaths.end());
  auto started = agg->StartAggregation(p);
  if (!started.ok()) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(started.error(), "failed to start folder aggregation job"), w);
    return;
  }
  (void)writeSuccess(w, StartAggregationResponse{*started});
}

namespace {

template <class Get>
void aggregationStats(const std::shared_ptr<folderstataggregator::spec::FolderStatsAggregator>& agg,
                      const char* notSpawned, ResponseWriter& w, Get get) {
  if (!agg) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed, kit::New(notSpawned), w);
    return;
  }
  auto stats = get(*agg);
  if (!stats.ok()) {
    writeWrappedServiceError(svcerror::DecryptQuennarParamsFailed,
                             kit::Wrap(stats.error(), "failed to list folder stats for aggregations"), w);
    return;
  }
  (void)writeSuccess(w, GetFoldersAggregationStatsResponse{std::move(*stats)});
}

}  // namespace

void RestServer::getFolderEstimationStats(ResponseWriter& w, const Request&) {
  aggregationStats(folderStatsAggregator(), "folders stats aggregation is not spawned", w,
                   [](auto& a) { return a.GetFolderStatsFromEstimation(); });
}

void RestServer::getFoldersSmapStats(ResponseWriter& w, const Request&) {
  aggregationStats(folderStatsAggregator(),
                   "folders stats aggregation for smap stats collection is not spawned or backup was not running", w,
                   [](auto& a) { return a.GetFolderStatsFromSmap(); });
}

}  // namespace restserver
