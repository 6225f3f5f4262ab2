// Commands per second through the dispatcher round trip, shaped like the
// service's engine client: 10 request threads each submit a command and wait
// for its answer, which one of 10 response threads takes out with get_response
// and routes back by request id. Beside it, the same round trip through a plain
// mutex+condvar request queue served by 4 worker threads and a bounded
// mutex+condvar response queue.
//
// The C exports are measured against those round trips in the same run:
// alloc_mem and the restore road's get_next_block + free_block_mem, each
// answered at once by a stand-in handler, against the bare dispatcher round
// trip (the ratio per call is the figure), and the restore pair again from one thread
// that takes its own answers (no hand-over: the engine's own cost per call); file_write
// over a stand-in file against a direct call of that file's write.

#include <benchmark/benchmark.h>
#include <velmar.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "c_records.h"
#include "dispatcher.h"
#include "handler_seam.h"
#include "syncer/bkp/backup.h"
#include "syncer/bkp/file.h"
#include "syncer/rst/restore.h"

namespace {

constexpr int kRequesters = 10;
constexpr int kResponders = 10;
constexpr uint32_t kCap = 200;
constexpr uint64_t kPerRequester = 2000;
constexpr uint64_t kBatch = kRequesters * kPerRequester;

// One reply slot per request thread; request ids carry the thread's index.
struct Replies {
  struct Slot {
    std::binary_semaphore ready{0};
    Value v{};
  };
  std::vector<std::unique_ptr<Slot>> slots;
  Replies() {
    for (int i = 0; i < kRequesters; ++i) slots.push_back(std::make_unique<Slot>());
  }
  void answer(uint64_t reqid) { slots[reqid % kRequesters]->ready.release(); }
  // Hands the answer itself to the waiting thread.
  void answer(const Value& v) {
    auto& s = *slots[v.reqid % kRequesters];
    s.v = v;
    s.ready.release();
  }
  void wait(int i) { slots[i]->ready.acquire(); }
  Value take(int i) {
    slots[i]->ready.acquire();
    return slots[i]->v;
  }
};

uint64_t reqid_of(int thread, uint64_t n) { return (n + 1) * kRequesters + thread; }

Dispatcher* open_dispatcher(benchmark::State& state) {
  Dispatcher* disp = nullptr;
  if (new_dispatcher(4, 8, kCap, &disp, 1, "bench") != 0) state.SkipWithError("no dispatcher");
  return disp;
}

// kRequesters threads run `requester(thread, replies)` kPerRequester times per
// iteration; kResponders threads take every answer out, pass it to `settle` and
// route it back. `calls` is the number of round trips one requester step makes.
template <class Requester, class Settle>
void round_trips(benchmark::State& state, Dispatcher* disp, int calls, Requester requester, Settle settle) {
  Replies replies;
  std::vector<std::thread> responders;
  for (int i = 0; i < kResponders; ++i) {
    responders.emplace_back([&] {
      for (;;) {
        Value v{};
        get_response(disp, &v);
        if (v.dispatcher_shutdown) return;
        settle(v);
        replies.answer(v);
      }
    });
  }
  for (auto _ : state) {
    std::vector<std::thread> requesters;
    for (int t = 0; t < kRequesters; ++t) {
      requesters.emplace_back([&, t] {
        for (uint64_t n = 0; n < kPerRequester; ++n) requester(t, n, replies);
      });
    }
    for (auto& t : requesters) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch * calls));
  shutdown_dispatcher(disp);
  for (auto& t : responders) t.join();
  close_dispatcher(disp);
}

void BM_DispatcherRoundTrip(benchmark::State& state) {
  Dispatcher* disp = open_dispatcher(state);
  if (!disp) return;
  auto* d = disp->d.get();
  round_trips(
      state, disp, 1,
      [&](int t, uint64_t n, Replies& replies) {
        d->submit(syncer_ipc::IpcRequest{reqid_of(t, n), syncer_ipc::cmd::AllocMem{}});
        replies.wait(t);
      },
      [](Value& v) { free_err_info(v.err_ptr); });
}

// The reference: bounded mutex+condvar queues and a fixed worker pool.
template <class T>
class CvQueue {
 public:
  explicit CvQueue(size_t cap) : cap_(cap) {}
  void push(T v) {
    std::unique_lock lk(m_);
    not_full_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    not_empty_.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock lk(m_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  size_t cap_;
  std::mutex m_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

void BM_MutexCondvarRoundTrip(benchmark::State& state) {
  CvQueue<uint64_t> requests(1u << 20);
  CvQueue<uint64_t> responses(kCap);
  Replies replies;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (auto r = requests.pop()) responses.push(*r);
    });
  }
  std::vector<std::thread> responders;
  for (int i = 0; i < kResponders; ++i) {
    responders.emplace_back([&] {
      while (auto r = responses.pop()) replies.answer(*r);
    });
  }
  for (auto _ : state) {
    std::vector<std::thread> requesters;
    for (int t = 0; t < kRequesters; ++t) {
      requesters.emplace_back([&, t] {
        for (uint64_t n = 0; n < kPerRequester; ++n) {
          requests.push(reqid_of(t, n));
          replies.wait(t);
        }
      });
    }
    for (auto& t : requesters) t.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  requests.close();
  for (auto& t : workers) t.join();
  responses.close();
  for (auto& t : responders) t.join();
}

// --- C exports, answered at once by stand-ins ---------------------------------

using namespace syncer_ipc;

// A session that only does what alloc_mem and its release need.
class StandInSession : public syncer::bkp::backup::Backup {
 public:
  std::string get_sync_method(const std::string&, syncer::bkp::FileStat, const std::optional<std::string>&,
                              bool) override {
    return "File1M";
  }
  syncer::bkp::backup::Stats stats() const override { return {}; }
  syncer::bkp::backup::State state() const override { return {}; }
  infra::stats::CacheStatus cache_status() const override { return {}; }
  std::map<std::string, uint64_t> get_probe_deduped_sync_method_map() const override { return {}; }
  std::vector<std::string> get_inuse_nwinterfaces() const override { return {}; }
  std::optional<qnconnector::NWInterface> get_data_network_interface() const override { return std::nullopt; }
  std::optional<qnconnector::NWInterface> get_meta_network_interface() const override { return std::nullopt; }
  uint64_t max_small_attr_size() const override { return 4096; }
  void pause() override {}
  void resume() override {}
  void refresh_bwlimit(uint64_t) override {}
  void free_mem(infra::mem::Buffer b) override { infra::mem::Buffer::free(b); }
  void update_stat(syncer::observe::SyncerStat s) override { counted.fetch_add(s.amount(), std::memory_order_relaxed); }
  syncer::error::Error report_error(syncer::error::Error e) override { return e; }
  std::atomic<uint64_t> counted{0};
};

// A file whose write takes the buffer over and frees it.
class StandInFile : public syncer::bkp::file::BackupFile {
 public:
  infra::Expected<infra::Unit, syncer::error::Error> write(uint64_t offset, infra::mem::Buffer buf, bool) override {
    written.fetch_add(offset + buf.len, std::memory_order_relaxed);
    infra::mem::Buffer::free(buf);
    return infra::Unit{};
  }
  infra::Expected<infra::Unit, syncer::error::Error> write_attributes(std::map<std::string, syncer::AttrValue>) override {
    return infra::Unit{};
  }
  void update_stat(syncer::observe::SyncerStat s) override { counted.fetch_add(s.amount(), std::memory_order_relaxed); }
  uint64_t file_id() const override { return 1; }
  std::string comp_algo() const override { return "zstd"; }
  int64_t comp_level() const override { return 3; }
  std::string sync_method() const override { return "File1M"; }
  std::string path() const override { return "/bench"; }
  std::atomic<uint64_t> written{0}, counted{0};
};

class StandInObject : public syncer::rst::restore_object::ObjCtx {
 public:
  syncer::error::Error report_error(syncer::error::Error e) override { return e; }
};

// Installs an answer for the benchmark's commands and removes it after.
struct SeamGuard {
  explicit SeamGuard(seam::Answer a) { seam::install(std::move(a)); }
  ~SeamGuard() { seam::install(nullptr); }
};

constexpr uint32_t kAllocSize = 64;
constexpr uint64_t kBlockSize = 64;

void BM_AllocMemRoundTrip(benchmark::State& state) {
  SeamGuard seam([](IpcCmd& c) -> std::optional<HandlerResult> {
    if (auto* a = std::get_if<cmd::AllocMem>(&c))
      return IpcCmdRsp{rsp::AllocMem{Owned<Buffer>(alloc_buf(a->mem_size), free_buffer)}};
    return std::nullopt;
  });
  Dispatcher* disp = open_dispatcher(state);
  if (!disp) return;
  auto* bkp = new Backup{std::make_shared<StandInSession>()};
  round_trips(
      state, disp, 1,
      [&](int t, uint64_t n, Replies& replies) {
        alloc_mem(reqid_of(t, n), disp, bkp, kAllocSize);
        replies.wait(t);
      },
      // The caller gives the buffer back through its session, as the service does.
      [&](Value& v) { free_mem(bkp, v.buf); });
  close_backup(bkp);
}

// A stand-in that answers the restore road's block commands at once.
std::optional<HandlerResult> next_block_answers(IpcCmd& c) {
  if (std::holds_alternative<cmd::NextBlock>(c)) {
    rsp::BlockView b;
    b.len = kBlockSize;
    b.path = "/bench";
    b.block_type = "Data";
    b.data = Owned<Buffer>(alloc_buf(kBlockSize), free_buffer);
    return IpcCmdRsp{rsp::NextBlock{std::move(b)}};
  }
  if (std::holds_alternative<cmd::FreeBlockMem>(c)) return IpcCmdRsp{rsp::FreeBlockMem{}};
  return std::nullopt;
}

void BM_NextBlockFreeBlockMem(benchmark::State& state) {
  SeamGuard seam(next_block_answers);
  Dispatcher* disp = open_dispatcher(state);
  if (!disp) return;
  auto* obj = new ObjCtx{std::make_shared<StandInObject>()};
  round_trips(
      state, disp, 2,
      [&](int t, uint64_t n, Replies& replies) {
        get_next_block(reqid_of(t, 2 * n), disp, obj);
        Value v = replies.take(t);
        BlockInfo* b = v.binfo_ptr;
        free_block_mem(reqid_of(t, 2 * n + 1), disp, v.buf, b->len, b->offset, "Data", obj);
        csyncer::buffer_free(b->checksum);
        csyncer::buffer_free(b->path);
        csyncer::buffer_free(b->block_type);
        delete b;
        replies.wait(t);
      },
      [](Value&) {});
  delete obj;
}

// The same two calls from one thread that takes each answer itself: what a ready restore
// command costs the engine without any thread hand-over.
void BM_NextBlockFreeBlockMemOneThread(benchmark::State& state) {
  SeamGuard seam(next_block_answers);
  Dispatcher* disp = open_dispatcher(state);
  if (!disp) return;
  auto* obj = new ObjCtx{std::make_shared<StandInObject>()};
  uint64_t id = 0;
  for (auto _ : state) {
    get_next_block(++id, disp, obj);
    Value v{};
    get_response(disp, &v);
    BlockInfo* b = v.binfo_ptr;
    free_block_mem(++id, disp, v.buf, b->len, b->offset, "Data", obj);
    csyncer::buffer_free(b->checksum);
    csyncer::buffer_free(b->path);
    csyncer::buffer_free(b->block_type);
    delete b;
    Value freed{};
    get_response(disp, &freed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2));
  delete obj;
  shutdown_dispatcher(disp);
  Value v{};
  while (get_response(disp, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
  close_dispatcher(disp);
}

constexpr uint64_t kWriteSize = 4096;

void BM_FileWriteThroughC(benchmark::State& state) {
  Dispatcher* disp = open_dispatcher(state);
  if (!disp) return;
  auto* file = new BackupFile{std::make_shared<StandInFile>()};
  uint64_t offset = 0;
  for (auto _ : state) {
    ErrInfo* e = file_write(disp, file, offset, alloc_buf(kWriteSize), false);
    benchmark::DoNotOptimize(e);
    offset += kWriteSize;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  delete file;
  shutdown_dispatcher(disp);
  Value v{};
  while (get_response(disp, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
  close_dispatcher(disp);
}

void BM_StandInFileWriteDirect(benchmark::State& state) {
  auto file = std::make_shared<StandInFile>();
  syncer::bkp::file::BackupFile& f = *file;
  uint64_t offset = 0;
  for (auto _ : state) {
    auto r = f.write(offset, csyncer::from_c(alloc_buf(kWriteSize)), false);
    benchmark::DoNotOptimize(r);
    offset += kWriteSize;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_MutexCondvarRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DispatcherRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_AllocMemRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NextBlockFreeBlockMem)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NextBlockFreeBlockMemOneThread)->MinTime(1.0);
BENCHMARK(BM_StandInFileWriteDirect)->MinTime(1.0);
BENCHMARK(BM_FileWriteThroughC)->MinTime(1.0);
BENCHMARK_MAIN();
