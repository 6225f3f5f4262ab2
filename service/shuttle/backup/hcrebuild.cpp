// Rebuild of the hash-cache files whose cloud copy is marked dirty.
#include <vector>

#include "backup/backup.h"
#include "errors/errors.h"
#include "kit/thread.h"
#include "logger/panichandler.h"

namespace backup {

kit::Error backupJob::rebuildHCFiles() {
  if (params->LocalStateParams.HCacheType != spec::CloudSQLiteHC) return nullptr;
  if (!hcSyncer) return kit::New("hcSyncer is nil");
  auto files = hcSyncer->ListFilesToRebuild();
  if (!files.ok()) return kit::Wrap(files.error(), "failed to get files to rebuild");
  if (files->empty()) {
    logger->Info({"message", "No dirty HCache files to rebuild"});
    return nullptr;
  }
  logger->Info({"message", "Rebuilding dirty HCache files", "Files", files->size()});

  const uint32_t workers = std::max<uint32_t>(params->LocalStateParams.RebuildDirtyFilesWorkers, 1);
  const std::string dir = params->LocalStateParams.HCacheConfigDir;
  kit::Chan<std::string> queue(2 * workers);
  kit::Once errOnce;
  std::atomic<bool> failed{false};
  kit::Error firstErr;  // written once under errOnce, read after the workers end
  auto setErr = [&](kit::Error e) {
    errOnce.Do([&] {
      firstErr = std::move(e);
      failed.store(true, std::memory_order_release);
    });
  };
  auto work = [&] {
    while (auto name = queue.Recv()) {
      kit::RecvCase<bool> aborted(abortCh);
      if (kit::TrySelect(aborted) == 0) {
        setErr(kit::New("worker aborted"));
        continue;
      }
      if (failed.load(std::memory_order_acquire)) continue;
      auto hcName = lu->RebuildFileHC(*name);
      if (!hcName.ok()) {
        kit::Error je = errors::TranslateLuErr(hcName.error());
        if (errors::AsJobError(je)->Code() == lumarc::ErrPathNotFound) {
          logger->Info({"message", "File not found, HCache rebuild skipped", "File", *name});
          continue;
        }
        setErr(kit::Wrap(je, "failed to rebuild HCache file '" + *name + "'"));
        continue;
      }
      // The engine's answer names a file in the work folder, nothing else.
      if (!cloudstorage::IsPlainBaseName(*hcName)) {
        setErr(kit::Wrap(kit::New("unusable hash-cache file name \"" + *hcName + "\""),
                         "failed to rebuild HCache file '" + *name + "'"));
        continue;
      }
      if (kit::Error e = hcSyncer->Sync(dir + "/" + *hcName, *hcName, false)) {
        setErr(kit::Wrap(e, "failed to sync HCache file '" + *hcName + "'"));
      }
    }
  };

  std::vector<kit::Thread> threads;
  for (uint32_t i = 0; i < workers; ++i) {
    auto t = kit::Thread::Start([&] { ostrand::panichandler::PanicHandler(logger.get(), work); },
                                kit::ThreadOptions::Named("hc-rebuild"));
    if (!t.ok()) {
      setErr(kit::Wrap(t.error(), "failed to start HCache rebuild worker"));
      break;
    }
    threads.push_back(std::move(*t));
  }
  for (const auto& f : *files) {
    if (failed.load(std::memory_order_acquire) || threads.empty()) break;
    if (f == "prop.db") continue;
    queue.Send(f);
  }
  queue.Close();
  for (auto& t : threads) t.Join();
  if (firstErr) return firstErr;
  logger->Info({"message", "Dirty HCache files rebuilt successfully"});
  return nullptr;
}

}  // namespace backup
