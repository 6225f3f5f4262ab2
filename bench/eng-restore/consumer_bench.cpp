// The restore's hot path as the service drives it: 100,000 one-block files (64 KiB blocks)
// under one folder, walked by 8 threads through the exported restore commands (NextObject,
// NextBlock, CheckpointBlock, FreeBlockMem, NextBlock, NextAttribute, DoneObject) with
// block-level checkpointing. A producer task on the engine's runtime feeds the blocks within
// the memory budget, so the resident size stays flat. Beside it, the bare dispatcher round trip at the same count of
// commands from the same 8 threads; the ratio of the two rates is the figure. Each side also
// reports its voluntary context switches (threads parked and woken) and CPU per command.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <velmar.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "c_records.h"
#include "dispatcher.h"
#include "infra/test_util.h"
#include "syncer/context/context.h"
#include "syncer/rst/restore_object.h"
#include "syncer/rst/rst_test_util.h"

namespace {

using infra::testing::block_on;
namespace ro = syncer::rst::restore_object;
namespace rc = syncer::rst::restore_ckpt;

constexpr int kThreads = 8;
constexpr uint64_t kFiles = 100000;
constexpr uint64_t kBlock = 64 * 1024;
constexpr uint64_t kCommandsPerFile = 7;
constexpr uint64_t kPerPage = 1000;

// One answer slot per calling thread; request ids carry the thread's index.
struct Slots {
  struct Slot {
    std::binary_semaphore ready{0};
    Value v{};
  };
  std::vector<std::unique_ptr<Slot>> s;
  std::atomic<uint64_t> next{1};
  Slots() {
    for (int i = 0; i < kThreads; ++i) s.push_back(std::make_unique<Slot>());
  }
  uint64_t id(int t) { return next.fetch_add(1) * kThreads + t; }
  Value wait(int t) {
    s[t]->ready.acquire();
    return s[t]->v;
  }
};

std::vector<std::thread> responders(Dispatcher* d, Slots& slots) {
  std::vector<std::thread> out;
  for (int i = 0; i < 2; ++i)
    out.emplace_back([d, &slots] {
      for (;;) {
        Value v{};
        if (get_response(d, &v) != 0 || v.dispatcher_shutdown) return;
        auto& s = *slots.s[v.reqid % kThreads];
        s.v = v;
        s.ready.release();
      }
    });
  return out;
}

void close(Dispatcher* d, std::vector<std::thread>& rs) {
  shutdown_dispatcher(d);
  for (auto& r : rs) r.join();
  close_dispatcher(d);
}

// Voluntary context switches (a thread parked for a wake-up) and CPU time of the process.
struct Usage {
  double vcsw = 0, cpu_s = 0;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return Usage{double(u.ru_nvcsw), sec(u.ru_utime) + sec(u.ru_stime)};
  }
};

void count_usage(benchmark::State& state, const Usage& before, double commands) {
  Usage after = Usage::now();
  state.counters["wakes_per_cmd"] = (after.vcsw - before.vcsw) / commands;
  state.counters["cpu_us_per_cmd"] = (after.cpu_s - before.cpu_s) * 1e6 / commands;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_RestoreCommandWalk(benchmark::State& state) {
  auto ctx = syncer::rst::testing::read_ctx();
  for (auto _ : state) {
    state.PauseTiming();
    Dispatcher* d = nullptr;
    new_dispatcher(4, 8, 256, &d, 1, "bench");
    Slots slots;
    auto rs = responders(d, slots);
    rc::RestoreCheckpoint ckpt("", rc::kDefaultBytesBetweenSaves, rc::kDefaultContainersBetweenSaves,
                               syncer::rst::CheckpointMode::BlockLevel);
    std::optional<ro::RstObj> root(ro::RstObj::dummy_folder(ctx, "", ckpt));
    auto* root_handle = new ObjCtx{root->obj_ctx};
    const long rss_before = peak_rss_kib();
    const Usage use_before = Usage::now();
    state.ResumeTiming();

    // The producer runs as a task on the engine's runtime, as the restore pipeline does: it
    // waits for budget and queue room without holding a thread, and fills each block into a
    // buffer the walk gave back (or an uninitialised one), as the decoder would.
    auto produce = [&]() -> boost::asio::awaitable<void> {
      for (uint64_t i = 0; i < kFiles; ++i) {
        std::string path = "/r/f" + std::to_string(i);
        const std::string cookie = "page" + std::to_string(i / kPerPage);
        auto h = ro::RstObj::new_(ctx, std::nullopt, syncer::rst::testing::obj_info(path, "File64K"), ckpt);
        h.obj_ctx->info().add_ckpt_page_info(cookie, "/r");
        h.obj_ctx->checkpoint_object_new_object(cookie, "/r");
        h.obj_ctx->pre_block(0, cookie, "/r");
        if (!ctx->allocator().try_acquire_permits(kBlock, infra::mem::kReserve)) {
          auto ok = co_await ctx->allocator().acquire_permits(kBlock, infra::mem::kReserve);
          (void)ok;
        }
        syncer::rst::pipedefs::DataBlock b;
        b.path = std::move(path);
        b.block_type = "Block";
        qnspec::restore_spec::FileChunk c;
        c.size = kBlock;
        b.chunk.kind = c;
        b.reservation = syncer::rst::pipedefs::MemReservation(ctx->allocator(), kBlock);
        auto spare = ctx->allocator().take_spare(kBlock, 1);
        if (!spare) spare = std::move(infra::mem::BufVec::new_for_overwrite(kBlock, 1).value());
        std::memset(spare->data(), 'x', 16);  // the decoder writes the block
        b.data.push_back(std::move(*spare));
        auto sent = h.blk_tx.send(ro::BlockItem(std::move(b)));
        (void)co_await std::move(sent);
        auto listed = root->obj_tx.send(ro::ObjItem(h.obj_ctx));
        (void)co_await std::move(listed);
      }
      root.reset();  // the folder's listing ends
    };
    auto producer = ctx->runtime().spawn(produce());

    std::vector<std::thread> walkers;
    for (int t = 0; t < kThreads; ++t)
      walkers.emplace_back([&, t] {
        for (;;) {
          get_next_obj(slots.id(t), d, root_handle);
          Value v = slots.wait(t);
          if (!v.obj_ptr) break;
          csyncer::buffer_free(v.oinfo_ptr->path);
          csyncer::qn_obj_stat_free(v.oinfo_ptr->qn_obj_stat);
          csyncer::err_obj_free(v.oinfo_ptr->err_obj);
          delete v.oinfo_ptr;
          ObjCtx* o = v.obj_ptr;
          get_next_block(slots.id(t), d, o);
          Value b = slots.wait(t);
          const uint64_t len = b.binfo_ptr->len, off = b.binfo_ptr->offset;
          checkpoint_block(slots.id(t), d, b.binfo_ptr, o, false);
          (void)slots.wait(t);
          free_block_mem(slots.id(t), d, b.buf, len, off, "Block", o);
          (void)slots.wait(t);
          get_next_block(slots.id(t), d, o);
          (void)slots.wait(t);
          get_next_attr(slots.id(t), d, o);
          (void)slots.wait(t);
          done_object(slots.id(t), d, o, new ObjectInfo{}, false);
          (void)slots.wait(t);
        }
      });
    for (auto& w : walkers) w.join();
    (void)block_on(ctx->runtime(), producer.join());
    state.PauseTiming();
    count_usage(state, use_before, double(kFiles * kCommandsPerFile));
    delete root_handle;
    close(d, rs);
    state.counters["peak_rss_growth_MiB"] = double(peak_rss_kib() - rss_before) / 1024.0;
    state.counters["reserved_after"] = double(syncer::rst::testing::reserved(*ctx));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles * kCommandsPerFile));
}
BENCHMARK(BM_RestoreCommandWalk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The references: the same number of commands, each answered at once by the dispatcher. A
// command without a restore handler runs on the runtime; a restore command (FolderInitDone on
// no object) starts on the caller's thread as the walk's commands do.
template <bool kRestoreCommand>
void BM_BareRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Dispatcher* d = nullptr;
    new_dispatcher(4, 8, 256, &d, 1, "bench");
    Slots slots;
    auto rs = responders(d, slots);
    const Usage use_before = Usage::now();
    state.ResumeTiming();
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
      callers.emplace_back([&, t] {
        for (uint64_t n = 0; n < kFiles * kCommandsPerFile / kThreads; ++n) {
          if constexpr (kRestoreCommand)
            d->d->submit(syncer_ipc::IpcRequest{slots.id(t), syncer_ipc::cmd::FolderInitDone{}});
          else
            d->d->submit(syncer_ipc::IpcRequest{slots.id(t), syncer_ipc::cmd::AllocMem{}});
          Value v = slots.wait(t);
          free_err_info(v.err_ptr);
        }
      });
    for (auto& c : callers) c.join();
    state.PauseTiming();
    count_usage(state, use_before, double(kFiles * kCommandsPerFile));
    close(d, rs);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles * kCommandsPerFile));
}
BENCHMARK_TEMPLATE(BM_BareRoundTrip, false)
    ->Name("BM_BareRoundTrip")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BareRoundTrip, true)
    ->Name("BM_BareRestoreRoundTrip")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
