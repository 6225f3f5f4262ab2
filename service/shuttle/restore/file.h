// File restore: one file object of the restore tree written through the
// job's write handler, its blocks on the unordered path (a bounded pool of
// block tasks plus a confirmation task that fsyncs before it confirms; a
// file of one block is written, fsynced and confirmed in place) or
// the ordered path (one writer, blocks in offset order, direct or through a
// write-size accumulator).
//
// Confirmations carry the truth: a block is confirmed with writeError false
// only once its bytes are on disk and fsynced, and a file whose data failed
// is confirmed with Done(true), so the engine's checkpoint never skips it on
// a resumed run. Every block handed out is confirmed exactly once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dataio/write_handler.h"
#include "itemengine/engine.h"
#include "kit/chan.h"
#include "kit/error.h"
#include "kit/sync.h"
#include "lumarc/read_op.h"
#include "restore/restore.h"
#include "spec/spec.h"

namespace restore {

class file;

// The restore-wide bound on running files. Each running file holds a thread
// and its stack, and the engine feeds files in listing order however many
// wait, so past a few dozen more running files only add memory.
//
// It cannot stall the restore: a folder's files enter in the order its walk
// takes them from the engine, and a folder running none enters at once, over
// the bound. The earliest unfinished file of the restore is then the first
// unfinished one of its folder, so it runs or enters next; the engine
// reserves block memory in listing order, so its blocks come before those of
// any later file, and it ends. A bound that made earlier files wait for
// slots held by later folders' files could leave the memory full of blocks
// no running file takes.
class fileBound {
 public:
  // One folder's files; read and written under the bound's lock.
  struct folderShare {
    uint64_t running = 0;
    bool waiting = false;
    std::function<void()> admitted;  // runs once a waiting file is let in
  };

  explicit fileBound(uint64_t limit) : limit_(limit) {}
  // Waits until the folder's next file may run; called by the folder's walk.
  void enter(folderShare& f);
  // As enter without waiting: true when the file may run now; otherwise
  // `admitted` runs once it may, on the thread whose leave let it in, after
  // the bound's lock is released (it should only hand off).
  bool tryEnter(folderShare& f, std::function<void()> admitted);
  void leave(folderShare& f);
  // The most files that ran at once.
  uint64_t peak();

 private:
  void admit(folderShare& f);

  std::mutex mu_;
  const uint64_t limit_;
  uint64_t running_ = 0;
  uint64_t peak_ = 0;
  std::deque<folderShare*> waiting_;  // in the order they asked
};

// A file's hold on the bound, given back when the file ends.
struct boundHold {
  std::shared_ptr<fileBound> bound;
  std::shared_ptr<fileBound::folderShare> share;
};

// One block in flight on the unordered path.
struct block {
  std::shared_ptr<dataio::RestoreFile> fileHandle;
  std::shared_ptr<lumarc::BlockDataOp> blockOp;
  file* f = nullptr;  // outlives its blocks: the file waits for them
};

// A written block waiting for the file's fsync.
struct blockInfo {
  std::shared_ptr<lumarc::BlockDataOp> blk;
  kit::Error err;
};

// The unordered block task.
class blockItem : public engine::Item {
 public:
  explicit blockItem(block b) : b_(std::move(b)) {}
  kit::Error Process(const kit::Context& ctx) override;

 private:
  block b_;
};

// Blocks of one file for its block engine; a block refused on abort is
// released and confirmed at once.
class blockCollection : public engine::Collection {
 public:
  blockCollection(size_t capacity, kit::Chan<bool> aborted) : blocks_(capacity), aborted_(std::move(aborted)) {}
  void Put(block b);
  void Close() { blocks_.Close(); }
  std::pair<std::shared_ptr<engine::Item>, bool> Next(const kit::Context& ctx) override;

 private:
  kit::Chan<std::shared_ptr<engine::Item>> blocks_;
  kit::Chan<bool> aborted_;
};

class file : public engine::Item {
 public:
  file(std::shared_ptr<restoreJob> job, std::unique_ptr<lumarc::ObjectDataOp> obj)
      : rJob(std::move(job)), obj(std::move(obj)) {}
  kit::Error Process(const kit::Context& ctx) override;

  struct fileAttrs {
    spec::StatAttr statAttr;
    types::ActiveAttr activeAttr;
    std::map<std::string, std::string> attrs;
    kit::Error err;
  };
  fileAttrs getAttrs();
  void restoreV1(const kit::Context& ctx, const std::string& syncMethod);
  void restoreV2(const kit::Context& ctx, const std::string& syncMethod);
  kit::Error restoreFile(const kit::Context& ctx, const std::string& path, const spec::StatAttr& sa,
                         const std::shared_ptr<dataio::RestoreFile>& h, const std::string& syncMethod,
                         const std::map<std::string, std::string>& attrs, uint64_t size);
  kit::Error restoreBlocksUnordered(const kit::Context& ctx, const std::string& path,
                                    const std::shared_ptr<dataio::RestoreFile>& h, const std::string& syncMethod,
                                    bool singleBlock);
  // The unordered path of a file of at most one block, on the calling thread.
  kit::Error restoreSingleBlock(const kit::Context& ctx, const std::string& path,
                                const std::shared_ptr<dataio::RestoreFile>& h, const std::string& syncMethod);
  // A file's outcome once its blocks are written and confirmed.
  kit::Error blocksResult(const std::string& path, const std::shared_ptr<dataio::RestoreFile>& h, bool blob);
  kit::Error restoreBlocksOrdered(const std::string& path, const std::shared_ptr<dataio::RestoreFile>& h,
                                  const std::string& syncMethod);
  struct writeAndBlockSize {
    uint32_t writeSize = 0, blockSize = 0;
    kit::Error err;
  };
  writeAndBlockSize getWriteAndBlockSize(const std::string& path, const std::string& syncMethod);
  void drainBlocks(const std::string& path, bool blockProcessingErr);
  void drainFile();

  // Confirmation task of the unordered path.
  void doneBlockRoutine(const std::string& path, std::shared_ptr<dataio::RestoreFile> h, const std::string& syncMethod);
  void flushBuffer(const std::string& path, dataio::RestoreFile& h, std::vector<blockInfo>& buf);

  // The file's block error: the first one stays; replace overrides.
  void setBlkErr(const kit::Error& err, bool replace = false);
  kit::Error getBlkErr();

  std::shared_ptr<restoreJob> rJob;
  std::unique_ptr<lumarc::ObjectDataOp> obj;
  kit::Chan<blockInfo> blockDoneCh{64};
  kit::WaitGroup blockDoneWg;
  bool drain = false;
  std::shared_ptr<lumarc::BlockDataOp> blobBlockHandle;
  bool statFailed = false;
  kit::Bytes parentCtx;
  std::optional<types::ActiveAttr> parentActiveAttr;
  kit::Bytes parentXattrBytes;
  std::string syncMethod;  // read once, for the block tasks
  boundHold hold;          // set when the file was let in through a bound
  void releaseHold();

 private:
  void wrapUp(const std::string& path, const std::shared_ptr<dataio::RestoreFile>& h, const kit::Error& restoreErr,
              const kit::Error& commitErr, bool v1, const types::Stat* st, const types::ActiveAttr* aa,
              const std::map<std::string, std::string>* attrs, types::ObjType t);
  void handleRestoreErr(const kit::Error& err);
  std::mutex blkErrMu_;
  kit::Error blkErr_;
  bool coldBlockFound_ = false, forceFlushFailed_ = false;
};

// The ordered writers.
class orderedBlockWriter {
 public:
  virtual ~orderedBlockWriter() = default;
  virtual kit::Error addBlock(std::shared_ptr<lumarc::BlockDataOp> b) = 0;
  virtual void cleanup(const kit::Error& err) = 0;
  virtual kit::Error flush() = 0;
};

// Written blocks of an ordered writer, confirmed after one fsync.
class syncedConfirmations {
 public:
  syncedConfirmations(restoreJob& job, dataio::RestoreFile& h, std::string path, uint64_t threshold)
      : job_(job), h_(h), path_(std::move(path)), threshold_(threshold) {}
  void hold(std::shared_ptr<lumarc::BlockDataOp> b, uint64_t len);
  // Fsyncs and confirms once the threshold is reached (or always).
  kit::Error maybeSync(bool force);
  // The held blocks will not be trusted: confirmed true.
  void fail();

 private:
  restoreJob& job_;
  dataio::RestoreFile& h_;
  std::string path_;
  uint64_t threshold_;
  std::vector<std::shared_ptr<lumarc::BlockDataOp>> held_;
  uint64_t heldBytes_ = 0;
};

class directBlockWriter : public orderedBlockWriter {
 public:
  directBlockWriter(restoreJob& job, dataio::RestoreFile& h, std::string path, uint64_t threshold)
      : rJob(job), fileHandle(h), path(path), confirm_(job, h, path, threshold) {}
  kit::Error addBlock(std::shared_ptr<lumarc::BlockDataOp> b) override;
  void cleanup(const kit::Error& err) override;
  kit::Error flush() override;
  kit::Error validateBlock(lumarc::BlockDataOp& b);

  restoreJob& rJob;
  dataio::RestoreFile& fileHandle;
  std::string path;
  uint64_t offset = 0;
  bool hasError = false;

 private:
  syncedConfirmations confirm_;
};

class blockAccumulator : public orderedBlockWriter {
 public:
  blockAccumulator(restoreJob& job, dataio::RestoreFile& h, std::string path, uint32_t writeSize, uint64_t threshold)
      : rJob(job), fileHandle(h), path(path), writeSize(writeSize), confirm_(job, h, path, threshold) {
    buffer.reserve(writeSize);
    blocks.reserve(1);
  }
  kit::Error addBlock(std::shared_ptr<lumarc::BlockDataOp> b) override;
  void cleanup(const kit::Error& err) override;
  kit::Error flush() override;
  kit::Error validateBlock(lumarc::BlockDataOp& b);
  void checkpointBlocks(bool writeError);

  restoreJob& rJob;
  dataio::RestoreFile& fileHandle;
  std::string path;
  uint32_t writeSize;
  std::string buffer;
  uint64_t offset = 0;
  std::vector<std::shared_ptr<lumarc::BlockDataOp>> blocks;
  uint32_t accumulatedSize = 0;
  bool hasError = false;

 private:
  kit::Error writeBuffer();
  syncedConfirmations confirm_;
};

// Releases and confirms (true) a block that will not be written.
void cleanupBlock(restoreJob& job, const std::string& path, lumarc::BlockDataOp& b, uint64_t offset);
// The error to report for a failed or short write.
kit::Error handleWriteError(restoreJob& job, const std::string& path, const kit::Error& err, uint64_t expected,
                            uint64_t written, uint64_t offset, const std::string& logMsg);

// Writes len zero bytes at off from the shared zero buffer, in pieces.
fs::Ret<uint64_t> writeZeros(dataio::RestoreFile& h, uint64_t off, uint64_t len);

// A disk error that reports no space left.
bool isNoSpaceErr(const kit::Error& err);
// The job's abort signal is raised.
bool jobAborted(restoreJob& job);

// The fsync threshold of a file sync method; 0 when it has none.
uint64_t flushThreshold(const restoreJob& job, std::string_view syncMethod);

}  // namespace restore
