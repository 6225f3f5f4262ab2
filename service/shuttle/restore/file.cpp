#include "restore/file.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "errors/errors.h"
#include "kit/clock.h"
#include "utils/statattr.h"

namespace restore {

namespace {

constexpr std::chrono::seconds kIdleFlush{2};
constexpr uint64_t kZeroBufSize = 8u << 20;  // the largest block size

const std::string& zeroBuf() {
  static const std::string z(kZeroBufSize, '\0');
  return z;
}

bool isSpecial(types::ObjType t) {
  auto v = static_cast<int>(t);
  return v >= 4 && v <= 11;
}

bool abortHint(const kit::Error& err) {
  const errors::Error* je = errors::AsJobError(err);
  return je && je->IsAbortable();
}

bool isNoSpace(const kit::Error& err) {
  const auto* d = kit::As<types::DiskErrors>(err);
  return d && d->IsNoSpaceLeft();
}

int64_t codeOf(const kit::Error& err) {
  const auto* c = types::AsErrorCode(err);
  return c ? c->Code() : 0;
}

kit::Error noSpaceErr(const restoreJob& job, const kit::Error& cause) {
  return kit::Make<errors::Error>(errors::ErrNoSpaceLeftOnDevice, codeOf(cause), !job.skipAbortOnDiskSpaceFullError);
}

bool aborted(restoreJob& job) {
  kit::RecvCase<bool> r(job.abortCh);
  return kit::TrySelect(r) == 0;
}

std::string byteList(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(b[i])));
  }
  return out + "]";
}

void addNanos(std::atomic<int64_t>& c, std::chrono::steady_clock::time_point start) {
  c += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

bool acceptedMethod(std::string_view m) {
  for (const char* s : {"File64K", "File256K", "File512K", "File1M", "File4M", "File8M", "FileBlob"}) {
    if (m == s) return true;
  }
  return false;
}

// Releases the engine's memory and confirms the block; failures are logged.
void releaseAndConfirm(restoreJob& job, const std::string& path, lumarc::BlockDataOp& b, bool flag,
                       const char* freeMsg, const char* confirmMsg) {
  uint64_t off = b.Offset();
  if (kit::Error e = b.FreeMem()) job.logger->Error({"message", freeMsg, "File", path, "Offset", off, "Error", e});
  if (kit::Error e = b.CleanupAndCheckpoint(flag)) {
    job.logger->Error({"message", confirmMsg, "File", path, "Offset", off, "Error", e});
  }
}

// A failed NextBlock ends a file's block loop: logged, and the engine's error in the job's terms.
kit::Error nextBlockFailed(restoreJob& job, const std::string& path, const kit::Error& err) {
  job.logger->Error({"message", "Failed to get next block", "File", path, "Error", err});
  return errors::TranslateLuErr(err);
}

}  // namespace

bool isNoSpaceErr(const kit::Error& err) { return isNoSpace(err); }

bool jobAborted(restoreJob& job) { return aborted(job); }

uint64_t flushThreshold(const restoreJob& job, std::string_view m) {
  if (m == "File64K" || m == "File256K" || m == "File512K" || m == "File1M") return job.blkSize1MFlushThreshold;
  if (m == "File4M" || m == "File8M") return job.blkSize4MFlushThreshold;
  return 0;
}

fs::Ret<uint64_t> writeZeros(dataio::RestoreFile& h, uint64_t off, uint64_t len) {
  uint64_t done = 0;
  while (done < len) {
    uint64_t n = std::min<uint64_t>(len - done, kZeroBufSize);
    auto r = h.WriteAt(std::span<const char>(zeroBuf().data(), n), off + done);
    done += r.value;
    if (r.err || r.value != n) return {done, r.err};
  }
  return {done, nullptr};
}

// ---------------------------------------------------------------------------
// The file's block error.

void file::setBlkErr(const kit::Error& err, bool replace) {
  std::lock_guard l(blkErrMu_);
  if (replace || !blkErr_) blkErr_ = err;
}

kit::Error file::getBlkErr() {
  std::lock_guard l(blkErrMu_);
  return blkErr_;
}

namespace {
void logAndSetBlkErr(file& f, const std::string& msg, uint64_t offset, const std::string& path, const kit::Error& err) {
  f.rJob->logger->Error({"message", msg, "File", path, "Offset", offset, "Error", err});
  f.setBlkErr(err);
}
}  // namespace

// ---------------------------------------------------------------------------
// Unordered path.

namespace {
// A block refused on abort leaves a hole: it is released and confirmed as
// failed, and the file must not be committed as whole.
void refuseBlock(const block& b) {
  auto& blk = b.blockOp;
  file* f = b.f;
  std::string path = blk->Path();
  uint64_t off = blk->Offset();
  if (kit::Error e = blk->FreeMem()) logAndSetBlkErr(*f, "Failed to FreeMem on block", off, path, errors::TranslateLuErr(e));
  f->setBlkErr(errors::New(kit::New("block not written: restore aborted"), false));
  if (f->blobBlockHandle != blk) {
    if (kit::Error e = blk->CleanupAndCheckpoint(true)) {
      logAndSetBlkErr(*f, "Failed to CleanupAndCheckpoint on block", off, path, errors::TranslateLuErr(e));
    }
  }
}
}  // namespace

void blockCollection::Put(block b) {
  kit::SendCase<std::shared_ptr<engine::Item>> s(blocks_, std::make_shared<blockItem>(b));
  kit::RecvCase<bool> a(aborted_);
  if (kit::Select(s, a) == 0) return;
  refuseBlock(b);
}

std::pair<std::shared_ptr<engine::Item>, bool> blockCollection::Next(const kit::Context&) {
  auto b = blocks_.Recv();
  if (!b) return {nullptr, false};
  return {*b, true};
}

kit::Error blockItem::Process(const kit::Context&) {
  file& f = *b_.f;
  restoreJob& job = *f.rJob;
  lumarc::BlockDataOp& op = *b_.blockOp;
  std::string path = op.Path();
  uint64_t off = op.Offset();
  uint64_t len = op.Length();
  std::string kind = op.BlockType();
  auto start = std::chrono::steady_clock::now();
  fs::Ret<uint64_t> w;
  uint64_t want = len;
  if (kind == "Zero" || kind == "Sparse") {
    job.logger->Debug({"message", "Encountered a sparse/zero block", "Path", path, "Length", len});
    w = writeZeros(*b_.fileHandle, off, len);
  } else if (kind == "Block") {
    std::string_view data = op.Slice();
    want = data.size();
    w = b_.fileHandle->WriteAt(std::span<const char>(data.data(), data.size()), off);
  } else {
    std::string msg = "invalid block type '" + kind + "' found";
    logAndSetBlkErr(f, msg, off, path, errors::New(kit::New(msg), false));
    (void)op.FreeMem();
    // Confirmed as failed so the engine's checkpoint does not wait on it.
    if (f.blobBlockHandle != b_.blockOp) {
      if (kit::Error e = op.CleanupAndCheckpoint(true)) {
        logAndSetBlkErr(f, "Failed to CleanupAndCheckpoint on block", off, path, errors::TranslateLuErr(e));
      }
    }
    return nullptr;
  }
  kit::Error werr = w.err;
  if (!werr && w.value != want) werr = kit::New("write size is not same as buffer size");
  if (werr) {
    if (isNoSpace(werr)) werr = noSpaceErr(job, werr);
    logAndSetBlkErr(f, "Failed to write block", off, path, werr);
  }
  if (kit::Error e = op.FreeMem()) logAndSetBlkErr(f, "Failed to FreeMem on block", off, path, errors::TranslateLuErr(e));
  if (f.syncMethod != "FileBlob") (void)f.blockDoneCh.Send(blockInfo{b_.blockOp, werr});
  if (!werr) {
    addNanos(job.stats.WriteTime, start);
    job.stats.RestoredData += want;
  }
  return nullptr;
}

void file::flushBuffer(const std::string& path, dataio::RestoreFile& h, std::vector<blockInfo>& buf) {
  if (buf.empty()) return;
  bool syncFailed = false;
  if (kit::Error e = h.Sync()) {
    rJob->logger->Error({"message", "Failed to Sync file", "File", path, "Error", e});
    setBlkErr(e);
    syncFailed = true;
  }
  for (auto& bi : buf) {
    // Only bytes that are on disk are confirmed as written.
    bool writeError = syncFailed || bi.err;
    if (kit::Error e = bi.blk->CleanupAndCheckpoint(writeError)) {
      rJob->logger->Error({"message", "Failed to CleanupAndCheckpoint", "File", path, "Error", e});
      setBlkErr(errors::TranslateLuErr(e), true);
    }
  }
  buf.clear();
}

void file::doneBlockRoutine(const std::string& path, std::shared_ptr<dataio::RestoreFile> h,
                            const std::string& method) {
  uint64_t threshold = flushThreshold(*rJob, method);
  std::vector<blockInfo> buf;
  if (threshold == 0) {
    setBlkErr(errors::New(kit::New("invalid syncmethod '" + method + "' received in doneBlockRoutine"), true), true);
    // Still confirm what arrives, as failed, so nothing is left waiting.
    while (auto bi = blockDoneCh.Recv()) {
      (void)bi->blk->CleanupAndCheckpoint(true);
    }
    blockDoneWg.Done();
    return;
  }
  rJob->logger->Debug(
      {"message", "Using " + std::to_string(threshold) + " bytes threshold for blocks flush", "File", path});
  bool smallBlocks = method == "File64K" || method == "File256K" || method == "File512K" || method == "File1M";
  size_t room = static_cast<size_t>(threshold / (smallBlocks ? 65536 : (4u << 20)));
  buf.reserve(std::max<size_t>(room, 1));
  uint64_t total = 0;
  for (;;) {
    kit::Timer t(kIdleFlush);
    kit::RecvCase<blockInfo> r(blockDoneCh);
    kit::RecvCase<kit::Time> tc(t.C());
    if (kit::Select(r, tc) == 0) {
      if (!r.ok) break;
      total += r.value.blk->Length();
      buf.push_back(std::move(r.value));
      if (total >= threshold) {
        flushBuffer(path, *h, buf);
        total = 0;
      }
    } else {
      rJob->logger->Debug({"message", "No blocks received in last 2 seconds, force flushing", "File", path,
                           "LenOfObjBuffer", buf.size()});
      flushBuffer(path, *h, buf);
      total = 0;
    }
  }
  flushBuffer(path, *h, buf);
  blockDoneWg.Done();
}

kit::Error file::restoreBlocksUnordered(const kit::Context& ctx, const std::string& path,
                                        const std::shared_ptr<dataio::RestoreFile>& h, const std::string& method,
                                        bool singleBlock) {
  bool blob = method == "FileBlob";
  // Most files are one block: it is written and confirmed here, with no
  // block tasks to hand it to.
  if (singleBlock) return restoreSingleBlock(ctx, path, h, method);
  if (!blob) {
    blockDoneWg.Add(1);
    kit::Go([this, path, h, method] { doneBlockRoutine(path, h, method); },
            kit::ThreadOptions::Named("rst-confirm"));
  }
  uint32_t workers = rJob->fileWriterWorkerCount;
  auto coll = std::make_shared<blockCollection>(2 * static_cast<size_t>(workers), rJob->abortCh);
  auto eng = engine::NewEngine(coll, workers);
  // Every queued block must be written or refused: a cancelled context that
  // stopped the pulling would leave Put waiting and blocks unconfirmed. The
  // job's abort is what stops a file.
  (void)ctx;
  eng->Start(kit::Context::Background());
  // A file of one block took the path above: any number of blocks is fine here.
  kit::Error result;
  for (;;) {
    auto nb = obj->NextBlock();
    if (nb.Err) {
      result = nextBlockFailed(*rJob, path, nb.Err);
      break;
    }
    if (nb.Done) break;
    std::shared_ptr<lumarc::BlockDataOp> b = std::move(nb.Value);
    if (blob) blobBlockHandle = b;
    coll->Put(block{h, b, this});
  }
  coll->Close();
  kit::Error engErr = eng->Wait();
  if (!blob) {
    blockDoneCh.Close();
    blockDoneWg.Wait();
  }
  if (result) return result;
  if (engErr) {
    rJob->logger->Error({"message", "Error from blockEngine Wait", "File", path, "Error", engErr});
    return errors::New(engErr, false);
  }
  return blocksResult(path, h, blob);
}

kit::Error file::blocksResult(const std::string& path, const std::shared_ptr<dataio::RestoreFile>& h, bool blob) {
  kit::Error be = getBlkErr();
  if (!be) {
    // A blob has no confirmation task: its bytes reach the disk here.
    if (blob) {
      if (kit::Error e = h->Sync()) {
        rJob->logger->Error({"message", "Failed to Sync file", "File", path, "Error", e});
        return e;
      }
    }
    return nullptr;
  }
  if (isNoSpace(be)) return noSpaceErr(*rJob, be);
  return be;
}

kit::Error file::restoreSingleBlock(const kit::Context& ctx, const std::string& path,
                                    const std::shared_ptr<dataio::RestoreFile>& h, const std::string& method) {
  bool blob = method == "FileBlob";
  kit::Error result;
  uint64_t count = 0;
  for (;;) {
    auto nb = obj->NextBlock();
    if (nb.Err) {
      result = nextBlockFailed(*rJob, path, nb.Err);
      break;
    }
    if (nb.Done) break;
    std::shared_ptr<lumarc::BlockDataOp> b = std::move(nb.Value);
    if (++count > 1) {
      rJob->logger->Error({"message", "More than one block found for file", "File", path, "Size", obj->Size(),
                           "SyncMethod", method});
      result = errors::New(kit::New("more than one block found for file"), false);
      // The stray block and everything after it are given back as failed.
      releaseAndConfirm(*rJob, path, *b, true, "Error during block free mem", "Error during block cleanup and checkpoint");
      drainBlocks(path, true);
      break;
    }
    if (blob) blobBlockHandle = b;
    block blk{h, b, this};
    if (aborted(*rJob)) {
      refuseBlock(blk);
    } else {
      (void)blockItem(std::move(blk)).Process(ctx);
    }
  }
  if (!blob) {
    // The written block waits in the queue; the confirmation runs here and
    // ends at once on the closed queue, after the fsync and the confirm.
    blockDoneCh.Close();
    blockDoneWg.Add(1);
    doneBlockRoutine(path, h, method);
  }
  if (result) return result;
  return blocksResult(path, h, blob);
}

// ---------------------------------------------------------------------------
// Ordered path.

void syncedConfirmations::hold(std::shared_ptr<lumarc::BlockDataOp> b, uint64_t len) {
  held_.push_back(std::move(b));
  heldBytes_ += len;
}

kit::Error syncedConfirmations::maybeSync(bool force) {
  if (held_.empty() || (!force && heldBytes_ < threshold_)) return nullptr;
  if (kit::Error e = h_.Sync()) {
    job_.logger->Error({"message", "Failed to Sync file", "File", path_, "Error", e});
    fail();
    return e;
  }
  for (size_t i = 0; i < held_.size(); ++i) {
    if (kit::Error e = held_[i]->CleanupAndCheckpoint(false)) {
      job_.logger->Error({"message", "Failed to CleanupAndCheckpoint in sequential restore", "File", path_, "Offset",
                          held_[i]->Offset(), "BlockIndex", i, "Error", e});
    }
  }
  held_.clear();
  heldBytes_ = 0;
  return nullptr;
}

void syncedConfirmations::fail() {
  for (auto& b : held_) {
    if (kit::Error e = b->CleanupAndCheckpoint(true)) {
      job_.logger->Error({"message", "Failed to CleanupAndCheckpoint in sequential restore", "File", path_, "Offset",
                          b->Offset(), "Error", e});
    }
  }
  held_.clear();
  heldBytes_ = 0;
}

void cleanupBlock(restoreJob& job, const std::string& path, lumarc::BlockDataOp& b, uint64_t) {
  releaseAndConfirm(job, path, b, true, "failed to free mem on block", "Failed to call CleanupAndCheckpoint for block object");
}

kit::Error handleWriteError(restoreJob& job, const std::string& path, const kit::Error& err, uint64_t expected,
                            uint64_t written, uint64_t offset, const std::string& logMsg) {
  kit::Error e = err;
  if (!e && written != expected) {
    e = kit::New("incomplete write: expected " + std::to_string(expected) + ", wrote " + std::to_string(written));
  }
  job.logger->Error({"message", logMsg, "File", path, "Offset", offset, "Expected", expected, "Written", written,
                     "Error", e});
  if (isNoSpace(e)) return noSpaceErr(job, e);
  return e;
}

namespace {
kit::Error invalidKind(restoreJob& job, const std::string& path, lumarc::BlockDataOp& b, const std::string& kind,
                       const char* where) {
  std::string msg = "invalid block type '" + kind + "' found in " + where;
  job.logger->Error({"message", msg, "File", path, "Offset", b.Offset()});
  cleanupBlock(job, path, b, b.Offset());
  return errors::New(kit::New(msg), false);
}

kit::Error checkBlock(restoreJob& job, const std::string& path, lumarc::BlockDataOp& b, uint64_t expected,
                      const char* mismatch) {
  std::string msg;
  if (b.Offset() != expected) {
    msg = std::string(mismatch) + std::to_string(expected) + ", got " + std::to_string(b.Offset());
  } else if (b.Length() == 0) {
    msg = "zero length block found in sequential restore, block " + std::to_string(b.Offset());
  } else {
    return nullptr;
  }
  job.logger->Error({"message", msg, "File", path});
  return errors::New(kit::New(msg), false);
}
}  // namespace

kit::Error directBlockWriter::validateBlock(lumarc::BlockDataOp& b) {
  return checkBlock(rJob, path, b, offset, "non-contiguous block: expected offset ");
}

kit::Error directBlockWriter::addBlock(std::shared_ptr<lumarc::BlockDataOp> b) {
  std::string kind = b->BlockType();
  uint64_t off = b->Offset(), len = b->Length();
  bool zero = kind == "Zero" || kind == "Sparse";
  if (zero) {
    rJob.logger->Debug({"message", "Processing sparse/zero block (direct write)", "Path", path, "Offset", off,
                        "Length", len});
  } else if (kind != "Block") {
    return invalidKind(rJob, path, *b, kind, "direct write");
  }
  if (kit::Error e = validateBlock(*b)) {
    cleanupBlock(rJob, path, *b, off);
    return e;
  }
  auto start = std::chrono::steady_clock::now();
  fs::Ret<uint64_t> w;
  uint64_t want = len;
  if (zero) {
    w = writeZeros(fileHandle, off, len);
  } else {
    std::string_view data = b->Slice();
    want = data.size();
    w = fileHandle.WriteAt(std::span<const char>(data.data(), data.size()), off);
  }
  if (w.err || w.value != want) {
    kit::Error e = handleWriteError(rJob, path, w.err, want, w.value, off, "Failed to write block (direct write)");
    cleanupBlock(rJob, path, *b, off);
    return e;
  }
  addNanos(rJob.stats.WriteTime, start);
  rJob.stats.RestoredData += want;
  if (kit::Error e = b->FreeMem()) {
    rJob.logger->Error({"message", "Failed to free mem on block (direct write)", "File", path, "Offset", off,
                        "Error", e});
    if (kit::Error ce = b->CleanupAndCheckpoint(true)) {
      rJob.logger->Error({"message", "Failed to CleanupAndCheckpoint (direct write)", "File", path, "Offset", off,
                          "Error", ce});
    }
    return errors::TranslateLuErr(e);
  }
  confirm_.hold(b, len);
  offset += len;
  return confirm_.maybeSync(false);
}

void directBlockWriter::cleanup(const kit::Error& err) {
  confirm_.fail();
  if (err) hasError = true;
}

kit::Error directBlockWriter::flush() { return confirm_.maybeSync(true); }

kit::Error blockAccumulator::validateBlock(lumarc::BlockDataOp& b) {
  return checkBlock(rJob, path, b, offset + accumulatedSize, "non-contiguous block in accumulator: expected offset ");
}

kit::Error blockAccumulator::addBlock(std::shared_ptr<lumarc::BlockDataOp> b) {
  std::string kind = b->BlockType();
  uint64_t off = b->Offset(), len = b->Length();
  bool zero = kind == "Zero" || kind == "Sparse";
  if (zero) {
    rJob.logger->Debug({"message", "Processing sparse/zero block", "Path", path, "Offset", off, "Length", len});
  } else if (kind != "Block") {
    return invalidKind(rJob, path, *b, kind, "sequential restore");
  }
  if (kit::Error e = validateBlock(*b)) {
    cleanupBlock(rJob, path, *b, off);
    return e;
  }
  if (zero) {
    buffer.append(len, '\0');
  } else {
    std::string_view data = b->Slice();
    buffer.append(data.data(), data.size());
  }
  if (kit::Error e = b->FreeMem()) {
    rJob.logger->Error({"message", "failed to free mem on block", "File", path, "Offset", off, "Error", e});
    if (kit::Error ce = b->CleanupAndCheckpoint(true)) {
      rJob.logger->Error({"message", "Failed to call CleanupAndCheckpoint for block object", "File", path, "Offset",
                          off, "Error", ce});
    }
    return errors::TranslateLuErr(e);
  }
  blocks.push_back(std::move(b));
  accumulatedSize = static_cast<uint32_t>(buffer.size());
  if (accumulatedSize == writeSize) return writeBuffer();
  if (accumulatedSize > writeSize) {
    std::string msg = "accumulated size is greater than write size: " + std::to_string(accumulatedSize) + " > " +
                      std::to_string(writeSize);
    rJob.logger->Error({"message", msg, "File", path});
    return errors::New(kit::New(msg), false);
  }
  return nullptr;
}

kit::Error blockAccumulator::writeBuffer() {
  if (blocks.empty()) return nullptr;
  if (buffer.empty()) {
    rJob.logger->Error(
        {"message", "Attempted to flush empty buffer with pending blocks", "File", path, "PendingBlocks", blocks.size()});
    kit::Error e = errors::New(kit::New("invalid state: empty buffer with pending blocks"), false);
    cleanup(e);
    return e;
  }
  auto start = std::chrono::steady_clock::now();
  auto w = fileHandle.WriteAt(std::span<const char>(buffer.data(), buffer.size()), offset);
  if (w.err || w.value != buffer.size()) {
    kit::Error e =
        handleWriteError(rJob, path, w.err, buffer.size(), w.value, offset, "Failed to write accumulated blocks");
    cleanup(e);
    return e;
  }
  addNanos(rJob.stats.WriteTime, start);
  rJob.stats.RestoredData += buffer.size();
  rJob.logger->Debug({"message", "Successfully wrote accumulated blocks", "File", path, "Offset", offset, "Size",
                      buffer.size()});
  for (auto& b : blocks) confirm_.hold(b, b->Length());
  buffer.clear();
  blocks.clear();
  offset += accumulatedSize;
  accumulatedSize = 0;
  if (kit::Error e = confirm_.maybeSync(false)) {
    hasError = true;
    return e;
  }
  return nullptr;
}

kit::Error blockAccumulator::flush() {
  if (hasError) return errors::New(kit::New("accumulator in error state"), true);
  if (kit::Error e = writeBuffer()) return e;
  if (kit::Error e = confirm_.maybeSync(true)) {
    hasError = true;
    return e;
  }
  return nullptr;
}

void blockAccumulator::checkpointBlocks(bool writeError) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (kit::Error e = blocks[i]->CleanupAndCheckpoint(writeError)) {
      rJob.logger->Error({"message", "Failed to CleanupAndCheckpoint in sequential restore", "File", path, "Offset",
                          blocks[i]->Offset(), "BlockIndex", i, "Error", e});
    }
  }
}

void blockAccumulator::cleanup(const kit::Error& err) {
  if (hasError) return;
  // Dropped data and unsynced data are both confirmed as not written.
  checkpointBlocks(true);
  confirm_.fail();
  buffer.clear();
  blocks.clear();
  accumulatedSize = 0;
  if (err) hasError = true;
}

file::writeAndBlockSize file::getWriteAndBlockSize(const std::string& path, const std::string& method) {
  writeAndBlockSize r;
  if (method == "FileBlob") {
    r.writeSize = r.blockSize = static_cast<uint32_t>(obj->Size());
    if (obj->Size() == 0) rJob->logger->Debug({"message", "Empty blob file, nothing to restore", "File", path});
    return r;
  }
  if (spec::VZSyncMethodMap.find(method) == spec::VZSyncMethodMap.end() || spec::VZSyncMethodSize(method) == 0) {
    std::string msg = "invalid syncmethod '" + method + "' received in getWriteAndBlockSize";
    rJob->logger->Error({"message", msg, "File", path});
    r.err = errors::New(kit::New(msg), true);
    return r;
  }
  r.blockSize = spec::VZSyncMethodSize(method);
  r.writeSize = r.blockSize;
  if (!rJob->fileWriterConfigHandler) return r;
  spec::FileWriterConfigParams p;
  p.Path = path;
  p.FileSize = obj->Size();
  p.BlockSize = r.blockSize;
  auto ws = rJob->fileWriterConfigHandler->GetWriteSize(p);
  if (!ws.ok()) {
    rJob->logger->Error({"message", "Failed to get custom write size, aborting file restore", "File", path, "Error",
                         ws.error()});
    r.err = errors::New(kit::Wrap(ws.error(), "failed to get custom write size"), false);
    return r;
  }
  uint32_t w = *ws;
  std::string msg;
  if (w < r.blockSize) {
    msg = "custom write size (" + std::to_string(w) + ") is less than block size (" + std::to_string(r.blockSize) + ")";
  } else if (w % r.blockSize != 0) {
    msg = "custom write size (" + std::to_string(w) + ") is not a multiple of block size (" +
          std::to_string(r.blockSize) + ")";
  }
  if (!msg.empty()) {
    rJob->logger->Error({"message", "Invalid write size, aborting file restore", "File", path, "CustomWriteSize", w,
                         "BlockSize", r.blockSize, "Error", msg});
    r.err = errors::New(kit::New(msg), false);
    return r;
  }
  r.writeSize = w;
  return r;
}

kit::Error file::restoreBlocksOrdered(const std::string& path, const std::shared_ptr<dataio::RestoreFile>& h,
                                      const std::string& method) {
  auto ws = getWriteAndBlockSize(path, method);
  if (ws.err) {
    // The engine waits for every block it hands out.
    drainBlocks(path, true);
    return ws.err;
  }
  uint64_t threshold = flushThreshold(*rJob, method);
  std::unique_ptr<orderedBlockWriter> w;
  if (ws.writeSize == ws.blockSize) {
    w = std::make_unique<directBlockWriter>(*rJob, *h, path, threshold);
  } else {
    w = std::make_unique<blockAccumulator>(*rJob, *h, path, ws.writeSize, threshold);
  }
  uint64_t count = 0;
  for (;;) {
    auto nb = obj->NextBlock();
    if (nb.Err) {
      rJob->logger->Error(
          {"message", "Failed to get next block in sequential restore", "File", path, "BlockCount", count, "Error", nb.Err});
      kit::Error e = errors::TranslateLuErr(nb.Err);
      w->cleanup(e);
      return e;
    }
    if (nb.Done) {
      if (kit::Error e = w->flush()) {
        w->cleanup(e);
        return e;
      }
      return nullptr;
    }
    ++count;
    if (kit::Error e = w->addBlock(std::move(nb.Value))) {
      w->cleanup(e);
      drainBlocks(path, true);
      return e;
    }
  }
}

// ---------------------------------------------------------------------------
// Drain.

void file::drainBlocks(const std::string& path, bool blockProcessingErr) {
  for (;;) {
    auto nb = obj->NextBlock();
    if (nb.Err) {
      rJob->logger->Error({"message", "Error from NextBlock", "File", path, "Error", nb.Err});
      return;
    }
    if (nb.Done) return;
    releaseAndConfirm(*rJob, path, *nb.Value, blockProcessingErr, "Error during block free mem",
                      "Error during block cleanup and checkpoint");
  }
}

void file::drainFile() {
  std::string path = obj->Path();
  drainBlocks(path, true);
  if (kit::Error e = obj->Done(true)) {
    rJob->logger->Error({"message", "Failed to call Done for file object", "File", path, "Error", e});
  }
}

// ---------------------------------------------------------------------------
// The file.

void fileBound::admit(folderShare& f) {
  ++running_;
  ++f.running;
  peak_ = std::max(peak_, running_);
}

void fileBound::enter(folderShare& f) {
  // Shared: the leave that lets this file in may still be inside set_value when the wait returns.
  auto in = std::make_shared<std::promise<void>>();
  auto admitted = in->get_future();
  if (!tryEnter(f, [in] { in->set_value(); })) admitted.wait();
}

bool fileBound::tryEnter(folderShare& f, std::function<void()> admitted) {
  std::lock_guard l(mu_);
  if (f.running == 0 || running_ < limit_) {
    admit(f);
    return true;
  }
  f.waiting = true;
  f.admitted = std::move(admitted);
  waiting_.push_back(&f);
  return false;
}

void fileBound::leave(folderShare& f) {
  std::vector<std::function<void()>> resumed;
  {
    std::lock_guard l(mu_);
    --running_;
    --f.running;
    auto let = [&](std::deque<folderShare*>::iterator it) {
      folderShare* w = *it;
      waiting_.erase(it);
      w->waiting = false;
      admit(*w);
      resumed.push_back(std::exchange(w->admitted, nullptr));
    };
    // A folder left with no running file lets its next one in, over the bound.
    if (f.running == 0 && f.waiting) let(std::find(waiting_.begin(), waiting_.end(), &f));
    while (running_ < limit_ && !waiting_.empty()) let(waiting_.begin());
  }
  for (auto& r : resumed) r();
}

uint64_t fileBound::peak() {
  std::lock_guard l(mu_);
  return peak_;
}

void file::releaseHold() {
  if (hold.bound) hold.bound->leave(*hold.share);
  hold = {};
}

kit::Error file::Process(const kit::Context& ctx) {
  // The slot goes back once the file is confirmed, whatever way it ends.
  struct leaveBound {
    file& f;
    ~leaveBound() { f.releaseHold(); }
  } leave{*this};
  if (drain) {
    drainFile();
    return nullptr;
  }
  syncMethod = obj->SyncMethod();
  if (acceptedMethod(syncMethod)) {
    if (rJob->attrApplicationStage == spec::BeforeDataRestore) {
      restoreV2(ctx, syncMethod);
    } else {
      restoreV1(ctx, syncMethod);
    }
    return nullptr;
  }
  std::string path = obj->Path();
  rJob->logger->Error({"message", "Invalid file syncmethod", "File", path, "SyncMethod", syncMethod});
  (void)rJob->mLogger->Log(path, std::to_string(obj->Size()), kit::New("invalid file sync method"));
  rJob->stats.RestoreMissed++;
  drainFile();
  return nullptr;
}

file::fileAttrs file::getAttrs() {
  fileAttrs r;
  std::string_view raw = obj->StatAttr();
  auto sa = utils::UnmarshalStatAttr(raw);
  if (!sa.ok()) {
    r.err = kit::New("failed to unmarshal statAttr, " + byteList(raw) + ": " + sa.error().Text());
    return r;
  }
  r.statAttr = *sa;
  attrsResult a = restore::getAttrs(*obj);
  r.activeAttr = a.activeAttr;
  r.attrs = std::move(a.attrs);
  r.err = a.err;
  return r;
}

kit::Error file::restoreFile(const kit::Context& ctx, const std::string& path, const spec::StatAttr& sa,
                             const std::shared_ptr<dataio::RestoreFile>& h, const std::string& method,
                             const std::map<std::string, std::string>& attrs, uint64_t size) {
  auto t = static_cast<types::ObjType>(sa.ObjType);
  if (isSpecial(t)) {
    auto it = attrs.find("i");
    if (it == attrs.end()) return nullptr;
    if (kit::Error e = h->WriteSpecial(kit::Bytes(it->second))) {
      rJob->logger->Error({"message", "Failed to write special file data", "File", path, "Error", e});
      return errors::New(e, false);
    }
    return nullptr;
  }
  bool single = method == "FileBlob" || spec::VZSyncMethodSize(method) >= size;
  if (rJob->ordering == spec::BlockOrdered && !single) return restoreBlocksOrdered(path, h, method);
  return restoreBlocksUnordered(ctx, path, h, method, single);
}

void file::handleRestoreErr(const kit::Error& err) {
  rJob->setRestoreJobErr(err);
  if (const errors::Error* je = errors::AsJobError(err)) {
    if (je->Code() == 100085) coldBlockFound_ = true;
    if (je->Code() == 100057) forceFlushFailed_ = true;
    if (je->IsAbortable()) {
      if (auto rst = rJob->restoreOp()) rst->Abort();
    }
  }
}

namespace {
kit::Error prepareFailed(restoreJob& job, const std::string& path, uint64_t size, const kit::Error& e) {
  job.logger->Error({"message", "Failed to prepare file", "File", path, "Error", e});
  job.stats.RestoreMissed++;
  (void)job.mLogger->Log(path, std::to_string(size), kit::Wrap(e, "failed to prepare file."));
  if (isNoSpace(e) && !job.skipAbortOnDiskSpaceFullError) {
    job.setRestoreJobErr(errors::New(errors::ErrNoSpaceLeftOnDevice, true));
    if (auto rst = job.restoreOp()) rst->Abort();
  }
  return e;
}
}  // namespace

void file::restoreV1(const kit::Context& ctx, const std::string& method) {
  std::string path = obj->Path();
  uint64_t size = obj->Size();
  fileAttrs a = getAttrs();
  if (a.err) {
    rJob->logger->Error({"message", "Failed to get attrs", "File", path, "Error", a.err});
    (void)rJob->mLogger->Log(path, std::to_string(size), kit::Wrap(a.err, "failed to get attrs."));
    rJob->stats.RestoreMissed++;
    rJob->setJobLevelErrorAndAbortPipeline(a.err);
    drainFile();
    return;
  }
  auto t = static_cast<types::ObjType>(a.statAttr.ObjType);
  dataio::RestoreObjParams p;
  p.Path = path;
  p.ObjType = t;
  p.Mtime = obj->Mtime();
  p.IsResume = obj->Resume();
  p.Size = size;
  p.ActiveAttr = a.activeAttr;
  auto h = rJob->writeHandler->Prepare(p);
  if (!h.ok()) {
    prepareFailed(*rJob, path, size, h.error());
    drainFile();
    return;
  }
  kit::Error restoreErr = restoreFile(ctx, path, a.statAttr, *h, method, a.attrs, size);
  if (restoreErr) handleRestoreErr(restoreErr);
  auto xs = a.attrs.find("s");
  if (xs != a.attrs.end() && rJob->setXAttrs(path, t, kit::Bytes(xs->second), **h)) statFailed = true;
  types::Stat st;
  st.Mtime = obj->Mtime();
  st.NanoMtime = a.activeAttr.NanoMtime;
  st.Size = size;
  st.DUSize = obj->DUSize();
  wrapUp(path, *h, restoreErr, restoreErr, true, &st, &a.activeAttr, &a.attrs, t);
}

void file::restoreV2(const kit::Context& ctx, const std::string& method) {
  std::string path = obj->Path();
  uint64_t size = obj->Size();
  fileAttrs a = getAttrs();
  if (a.err) {
    rJob->logger->Error({"message", "Failed to get attrs", "File", path, "Error", a.err});
    (void)rJob->mLogger->Log(path, std::to_string(size), kit::Wrap(a.err, "failed to get attrs."));
    rJob->stats.RestoreMissed++;
    rJob->setJobLevelErrorAndAbortPipeline(a.err);
    drainFile();
    return;
  }
  auto t = static_cast<types::ObjType>(a.statAttr.ObjType);
  auto xs = a.attrs.find("s");
  kit::Bytes xattrs = xs != a.attrs.end() ? kit::Bytes(xs->second) : kit::Bytes();
  dataio::RestoreObjParams p;
  p.Path = path;
  p.ObjType = t;
  p.Mtime = obj->Mtime();
  p.IsResume = obj->Resume();
  p.Size = size;
  p.ActiveAttr = a.activeAttr;
  p.XAttrs = xattrs;
  p.ParentCtx = parentCtx;
  p.ParentActiveAttr = parentActiveAttr;
  p.ParentXAttrs = parentXattrBytes;
  auto h = rJob->writeHandler->Prepare(p);
  if (!h.ok()) {
    prepareFailed(*rJob, path, size, h.error());
    drainFile();
    return;
  }
  kit::Error commitErr;
  types::Stat st;
  st.Mtime = obj->Mtime();
  st.NanoMtime = a.activeAttr.NanoMtime;
  st.Size = size;
  st.DUSize = obj->DUSize();
  if (rJob->setRegularStatsAndAttrs(path, t, st, a.attrs, a.activeAttr, **h)) {
    statFailed = true;
    commitErr = kit::New("failed to set stats and attrs");
  }
  if (xs != a.attrs.end() && rJob->setXAttrs(path, t, xattrs, **h)) {
    statFailed = true;
    if (!commitErr) commitErr = kit::New("failed to set xattrs");
  }
  kit::Error restoreErr = restoreFile(ctx, path, a.statAttr, *h, method, a.attrs, size);
  if (restoreErr) {
    handleRestoreErr(restoreErr);
    if (!commitErr) commitErr = kit::New("failed to restore file data");
  }
  wrapUp(path, *h, restoreErr, commitErr, false, nullptr, nullptr, nullptr, t);
}

void file::wrapUp(const std::string& path, const std::shared_ptr<dataio::RestoreFile>& h, const kit::Error& restoreErr,
                  const kit::Error& commitErr, bool v1, const types::Stat* st, const types::ActiveAttr* aa,
                  const std::map<std::string, std::string>* attrs, types::ObjType t) {
  kit::Error missed;
  if (restoreErr) missed = kit::Wrap(restoreErr, "failed to restore file");
  if (kit::Error ce = h->Commit(commitErr)) {
    rJob->logger->Error({"message", "Failed to commit", "File", path, "Error", ce});
    kit::Error w = kit::Wrap(ce, "failed to commit file");
    missed = missed ? kit::Wrap(missed, w.Text()) : w;
  }
  // An error handed to Commit discards the data: the file is not restored,
  // whatever the stage that failed.
  if (!missed && commitErr) missed = commitErr;
  if (!missed) {
    if (v1 && rJob->setRegularStatsAndAttrs(path, t, *st, *attrs, *aa, *h)) statFailed = true;
    if (statFailed) {
      rJob->stats.FileStatFailed++;
    } else {
      rJob->stats.RestoredFile++;
      rJob->logger->Debug({"message", "File restored successfully", "File", path});
    }
  }
  // A file whose data did not fully reach the disk is confirmed as failed,
  // whatever the kind of error: the engine must not skip it on resume.
  bool writeError = aborted(*rJob) || missed || abortHint(restoreErr);
  if (blobBlockHandle) {
    if (kit::Error e = blobBlockHandle->CleanupAndCheckpoint(writeError)) {
      rJob->logger->Error({"message", "Failed to call CleanupAndCheckpoint for block object", "File", path, "Error", e});
    }
  }
  uint64_t size = obj->Size();
  if (kit::Error e = obj->Done(writeError)) {
    rJob->logger->Error({"message", "Failed to call Done for file object", "File", path, "Error", e});
  }
  if (missed) {
    rJob->stats.RestoreMissed++;
    (void)rJob->mLogger->Log(path, std::to_string(size), missed);
    if (coldBlockFound_) rJob->stats.ColdBlockRestore++;
    if (forceFlushFailed_) rJob->stats.FileFailedCacheError++;
  }
}

}  // namespace restore
