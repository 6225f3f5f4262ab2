// Before a walk proper: the rows left in flight or failed by earlier jobs are
// settled against the disk. Gone paths are deleted, in-flight paths still
// present are sent again, and for a change-list walk the failed paths are
// queued in the change list to be looked at again.
#include <string>

#include "filter/filter.h"
#include "logger/panichandler.h"
#include "metaio/metaio.h"
#include "screener/errors.h"
#include "screener/internal.h"
#include "taskrunner/taskrunner.h"
#include "types/utils.h"

namespace screener {

namespace {

using fset::spec::UncommitedEntry;
using LookupResult = refWalk::sourceInfo;

constexpr uint64_t kProgressEvery = 100000;

bool stopsRecovery(const kit::Error& e) {
  auto* se = kit::As<errors::Error>(e);
  return se && se->IsAbortable();
}

kit::Error abortable(const kit::Error& cause) { return errors::New(cause, 0, true); }

}  // namespace

std::pair<LookupResult, kit::Error> refWalk::handleFilteredOutItem(const UncommitedEntry& entry) {
  logger->Log({"message", "Path filtered out by best effort filtering during inFlight/failed items processing", "Path",
               entry.Path, "Type", types::String(entry.Type), "Fset", fsetName(), "EstimateWalk",
               isEstimateWalk.load()});
  LookupResult r;
  r.entry = entry;
  if (entry.Type != types::ObjType::Unknown) {
    r.item = std::make_shared<spec::Item>();
    r.item->RelativePath = entry.Path;
    r.item->ObjType = entry.Type;
    return {r, nullptr};
  }
  if (!isEstimateWalk.load()) {
    if (auto e = screener->smap->DeleteFailed({entry})) return {r, abortable(e)};
  }
  r.present = true;
  return {r, nullptr};
}

std::pair<LookupResult, kit::Error> refWalk::getItemWithSourceInfo(const UncommitedEntry& entry) {
  const std::string& p = entry.Path;
  if (!filter->IsPathStringAllowed(p)) return handleFilteredOutItem(entry);
  LookupResult r;
  r.entry = entry;
  auto found = metaHandle->LookupPath(p, false);
  const bool gone = found.err && isNotExist(found.err);
  if (found.err && !gone) {
    if (!utils::CheckErrorCode(found.err, types::EPPerm)) {
      logger->Error({"Error", "Error from LookupPath", "Path", p, "Fset", fsetName(), "EstimateWalk",
                     isEstimateWalk.load(), "Cause", found.err});
    }
    return {r, found.err};
  }
  if (gone || found.value.Type != entry.Type) {
    if (entry.Type == types::ObjType::Unknown) {
      if (!isEstimateWalk.load()) {
        if (!gone) {
          if (auto e = screener->smap->Fail({UncommitedEntry{p, entry.FailStage, found.value.Type, {}, {}, {}}})) {
            return {r, abortable(e)};
          }
        }
        if (auto e = screener->smap->DeleteFailed({entry})) return {r, abortable(e)};
      }
      r.present = true;
      return {r, nullptr};
    }
    std::optional<fset::spec::Entry> row;
    if (auto e = screener->smap->GetObjectByPath(p, &row)) return {r, abortable(e)};
    r.item = std::make_shared<spec::Item>();
    r.item->RelativePath = p;
    r.item->ObjType = entry.Type;
    if (row && row->Type == entry.Type) {
      r.item->Stat.PrevMTime = row->MTime;
      r.item->Stat.PrevSize = row->Size;
    }
    return {r, nullptr};
  }
  types::DirEntry& d = found.value;
  auto i = std::make_shared<spec::Item>();
  i->MetaChDetector = d.MetaChangeDetector.str();
  i->DataChDetector = d.DataChangeDetector.str();
  i->RelativePath = p;
  i->ObjType = d.Type;
  i->FileID = d.FileID.str();
  i->Flag = d.Flag;
  i->Attr = d.FileInfo.Attrs;
  i->Stat.MTime = d.FileInfo.Stat.Mtime;
  i->Stat.Size = d.FileInfo.Stat.Size;
  i->Err = d.Err;
  r.item = i;
  r.present = !isFilteredOut(p, d);
  return {r, nullptr};
}

kit::Result<refWalk::inFlightState> refWalk::getInFlightItemsWithSourceState(
    const std::vector<UncommitedEntry>& entries) {
  auto ex = taskrunner::NewExecutor<LookupResult>(logger, screener->params.SourceLookupWorkerCount);
  if (!ex.ok()) return kit::Wrap(ex.error(), "failed to create task executor for getting in-flight items state");
  auto runner = *ex;
  struct shutdown {
    std::shared_ptr<taskrunner::spec::Executor<LookupResult>> r;
    ~shutdown() { r->Shutdown(); }
  } shutdownOnExit{runner};
  std::vector<std::shared_ptr<taskrunner::spec::Future<LookupResult>>> futures;
  futures.reserve(entries.size());
  for (const auto& entry : entries) {
    if (aborted()) {
      runner->Abort();
      return kit::New("screener aborted during in-flight items submission");
    }
    auto f = runner->Submit({}, [this, entry](const kit::Context&) {
      screener->pauser->EnforceOrAbort("getInFlightItemsWithSourceState", abortCh);
      return getItemWithSourceInfo(entry);
    });
    if (!f.ok()) return kit::Wrap(f.error(), "failed to submit task to executor");
    futures.push_back(*f);
  }
  inFlightState out;
  uint64_t files = 0, folders = 0, special = 0;
  for (size_t k = 0; k < futures.size(); ++k) {
    if (aborted()) {
      runner->Abort();
      return kit::New("screener aborted during in-flight items processing futures");
    }
    auto [r, err] = futures[k]->Await();
    if (err) {
      if (stopsRecovery(err) || kit::Is(err, taskrunner::ErrAborted())) {
        runner->Abort();
        return err;
      }
      const auto t = entries[k].Type;
      if (t == types::ObjType::Folder) {
        ++folders;
      } else if (t == types::ObjType::RegularFile) {
        ++files;
      } else if (isSpecialType(t)) {
        ++special;
      } else {
        logger->Error({"message", "Invalid object type " + std::string(types::String(t)), "Fset", fsetName()});
      }
      mLogger->Log(sourcePath(entries[k].Path), "0", err);
      continue;
    }
    if (r.present) {
      if (r.item) out.present.push_back(r.item);
    } else if (r.item) {
      out.gone.push_back(r.item);
    }
  }
  if (files) telemetry.FileMissed.fetch_add(files);
  if (folders) telemetry.FolderMissed.fetch_add(folders);
  if (special) telemetry.SpecialFileMissed.fetch_add(special);
  return out;
}

kit::Result<spec::ItemList> refWalk::getFailedDeletedItems() {
  using Fut = std::shared_ptr<taskrunner::spec::Future<LookupResult>>;
  auto ex = taskrunner::NewExecutor<LookupResult>(logger, screener->params.SourceLookupWorkerCount);
  if (!ex.ok()) return kit::Wrap(ex.error(), "failed to create task executor for getting failed deleted items");
  auto runner = *ex;
  kit::Chan<Fut> futures(screener->params.SourceLookupWorkerCount);
  kit::Chan<kit::Unit> consumerGone(0);  // closed when the consumer stops taking futures
  std::mutex errMu;
  kit::Error procErr;
  auto record = [&](kit::Error e) {
    std::lock_guard l(errMu);
    if (!procErr) procErr = std::move(e);
  };
  auto producer = kit::Thread::Start(
      [&] {
        ostrand::panichandler::PanicHandler(logger.get(), [&] {
          struct closeQueue {
            kit::Chan<Fut>& ch;
            ~closeQueue() { ch.Close(); }
          } closeOnExit{futures};
          std::unique_ptr<fset::spec::UncommitedEntryIterator> it;
          if (auto e = screener->smap->ListFailed(&it)) {
            logger->Error({"Error", "Error from ListFailed", "Fset", fsetName(), "EstimateWalk", isEstimateWalk.load(),
                           "Cause", e});
            record(kit::Wrap(e, "error from ListFailed"));
            return;
          }
          for (;;) {
            screener->pauser->EnforceOrAbort("getFailedDeletedItems", abortCh);
            std::optional<UncommitedEntry> u;
            if (auto e = it->Get(&u)) {
              logger->Error({"Error", "Error from getting tlog item", "Fset", fsetName(), "EstimateWalk",
                             isEstimateWalk.load(), "Cause", e});
              record(kit::Wrap(e, "error from getting tlog item"));
              return;
            }
            if (!u) return;
            auto f = runner->Submit({}, [this, entry = *u](const kit::Context&) {
              screener->pauser->EnforceOrAbort("getFailedDeletedItems_task", abortCh);
              return getItemWithSourceInfo(entry);
            });
            if (!f.ok()) {
              record(kit::Wrap(f.error(), "failed to submit task to executor"));
              return;
            }
            kit::SendCase<Fut> put(futures, *f);
            kit::RecvCase<kit::Unit> ab(abortCh);
            kit::RecvCase<kit::Unit> gone(consumerGone);
            const int picked = aborted() ? 1 : kit::Select(put, ab, gone);
            if (picked != 0) {
              runner->Abort();
              if (picked == 1) record(kit::New("screener aborted during failed deleted items processing in producer"));
              return;
            }
            it->Incr();
          }
        });
      },
      kit::ThreadOptions::Named("screener-failed"));
  if (!producer.ok()) {
    runner->Shutdown();
    return producer.error();
  }
  // On every way out: the producer is stopped and joined before the runner
  // is shut down, so it never submits to a runner that is gone.
  struct finish {
    kit::Chan<kit::Unit>& gone;
    kit::Thread& t;
    std::shared_ptr<taskrunner::spec::Executor<LookupResult>>& r;
    ~finish() {
      gone.Close();
      t.Join();
      r->Shutdown();
    }
  } finishOnExit{consumerGone, *producer, runner};

  spec::ItemList goneItems;
  uint64_t count = 0;
  std::string latest;
  while (auto f = futures.Recv()) {
    if (aborted()) {
      runner->Abort();
      record(kit::New("screener aborted during failed deleted items processing in consumer"));
      break;
    }
    auto [r, err] = (*f)->Await();
    if (err) {
      if (stopsRecovery(err)) {
        runner->Abort();
        return err;
      }
      if (kit::Is(err, taskrunner::ErrAborted())) {
        return kit::Wrap(err, "screener aborted during failed deleted items processing");
      }
      logger->Debug({"message", "Skipping missed file logging for failed item, will be processed via incrementalDB",
                     "Path", r.entry.Path, "Fset", fsetName(), "EstimateWalk", isEstimateWalk.load(), "Error", err});
      continue;
    }
    ++count;
    latest = r.entry.Path;
    if (!r.present && r.item) goneItems.push_back(r.item);
    if (count % kProgressEvery == 0) {
      logger->Info({"message", "Fetched failed entries in getFailedDeletedItems", "Fset", fsetName(), "EstimateWalk",
                    isEstimateWalk.load(), "count", count, "deletedOnSource", goneItems.size(), "LatestPathProcessed",
                    latest});
    }
  }
  consumerGone.Close();
  producer->Join();
  {
    std::lock_guard l(errMu);
    if (procErr) return kit::Wrap(procErr, "error during processing of failed items");
  }
  if (count) {
    logger->Info({"message", "Completed fetching failed entries in getFailedDeletedItems", "Fset", fsetName(),
                  "EstimateWalk", isEstimateWalk.load(), "count", count, "deletedOnSource", goneItems.size()});
  }
  return goneItems;
}

kit::Error refWalk::processInFlightPresentItems(const spec::ItemList& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const spec::ItemPtr& item = *it;
    std::optional<fset::spec::Entry> row;
    if (auto e = screener->smap->GetObjectByPath(item->RelativePath, &row)) {
      logger->Error({"Error", "Error from GetObjectByPath", "Fset", fsetName(), "Path", item->RelativePath,
                     "EstimateWalk", isEstimateWalk.load(), "Cause", e});
      return kit::Wrap(e, "error from GetObjectByPath");
    }
    if (row) {
      item->ChType = types::ChType::Modified;
      item->Stat.PrevMTime = row->MTime;
      item->Stat.PrevSize = row->Size;
      item->SyncMethod = row->SyncMethod;
      item->OldCksum = row->Cksum;
    } else {
      item->ChType = types::ChType::Added;
    }
    if (auto e = populateACLInItemIfMetaV2(metaHandle.get(), *item)) {
      handleTelemetryAndLoggingForEntryErr(e, item->RelativePath, item->ObjType,
                                           static_cast<int64_t>(item->Stat.Size), "Error from GetACL of in-flight item");
      continue;
    }
    sendItem(item);
  }
  return nullptr;
}

kit::Error refWalk::processFailedPresentItems() {
  std::lock_guard l(screener->screenerLock);
  if (screener->failedPresentProcessed) return nullptr;
  struct mark {
    bool& done;
    ~mark() { done = true; }
  } markOnExit{screener->failedPresentProcessed};
  std::shared_ptr<incrementaldb::spec::IncrementalTree> db;
  {
    std::lock_guard il(screener->incMu);
    db = screener->incrementalDB;
  }
  std::unique_ptr<fset::spec::UncommitedEntryIterator> it;
  if (auto e = screener->smap->ListFailed(&it)) {
    logger->Error({"Error", "Error from ListFailed", "EstimateWalk", isEstimateWalk.load(), "Fset", fsetName(), "Cause",
                   e});
    return kit::Wrap(e, "error from ListFailed");
  }
  std::vector<incrementaldb::spec::Entry> pending;
  uint64_t count = 0;
  auto write = [&]() -> kit::Error {
    if (pending.empty()) return nullptr;
    kit::Error e = db ? db->AddEntries(pending) : kit::New("incremental db is not open");
    if (e) {
      logger->Error({"Error", "Error adding entries in incremental db", "Fset", fsetName(), "Cause", e});
      return kit::Wrap(e, "error adding entries in incremental db");
    }
    pending.clear();
    return nullptr;
  };
  for (;;) {
    screener->pauser->EnforceOrAbort("processInFlightAndFailed", abortCh);
    std::optional<UncommitedEntry> u;
    if (auto e = it->Get(&u)) {
      logger->Error({"Error", "Error from getting failed entry", "Fset", fsetName(), "Cause", e});
      return kit::Wrap(e, "error from getting failed entry");
    }
    if (!u) break;
    incrementaldb::spec::Entry ce;
    ce.RelPath = u->Path;
    ce.ChType = u->FailStage == 1 ? types::ChType::AddedRenameTarget : types::ChType::Added;
    pending.push_back(std::move(ce));
    ++count;
    if (count % kProgressEvery == 0) {
      logger->Info({"message", "Fetched failed entries in processFailedPresentItems", "Fset", fsetName(),
                    "EstimateWalk", isEstimateWalk.load(), "count", count, "LatestPathProcessed", u->Path});
    }
    if (pending.size() >= failedWriteSize) {
      if (auto e = write()) return e;
    }
    it->Incr();
  }
  logger->Info({"message", "Completed fetching failed entries in processFailedPresentItems", "Fset", fsetName(),
                "EstimateWalk", isEstimateWalk.load(), "count", count});
  return write();
}

kit::Error refWalk::processInFlightAndFailed(types::ScanType scanType) {
  std::vector<UncommitedEntry> inFlight;
  if (auto e = screener->smap->ListInFlight(&inFlight)) {
    logger->Error({"Error", "Error from ListInFlight", "Fset", fsetName(), "EstimateWalk", isEstimateWalk.load(),
                   "Cause", e});
    return kit::Wrap(e, "error from ListInFlight");
  }
  auto state = getInFlightItemsWithSourceState(inFlight);
  if (!state.ok()) return kit::Wrap(state.error(), "error in getting deleted items from inflight queue");
  auto failedGone = getFailedDeletedItems();
  if (!failedGone.ok()) return kit::Wrap(failedGone.error(), "error in getting deleted items from failed queue");
  for (auto& item : state->gone) {
    item->ChType = types::ChType::Deleted;
    sendItem(item);
  }
  for (auto& item : *failedGone) {
    if (item->ObjType == types::ObjType::Folder) {
      processFolderDelete(item);
    } else {
      item->ChType = types::ChType::Deleted;
      sendItem(item);
    }
  }
  if (auto e = processInFlightPresentItems(state->present)) {
    return kit::Wrap(e, "error during processing of in-flight list");
  }
  if (auto e = waitForUpload()) return kit::Wrap(e, "error from wait for deletion");
  if (scanType == types::ScanType::Full) return nullptr;
  return processFailedPresentItems();
}

}  // namespace screener
