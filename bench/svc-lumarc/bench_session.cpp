// 4 MiB AllocMem + Write round trips per second from 10 workers through the
// engine backup session on the fake libvelmar, beside direct calls of the two
// exports (alloc_mem with its answer read by the same thread, then
// file_write) from the same threads, in one run. Each worker fills its buffer
// before handing it over in both arms. The ratio is the figure (goal >= 0.8).
#include <velmar.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "control.h"
#include "lumarc/backup.h"

namespace {

constexpr int kWorkers = 10;
constexpr uint32_t kBlock = 4 << 20;

template <class F>
double Rate(int perThread, F&& body) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kWorkers; ++t) ts.emplace_back([&] {
    for (int i = 0; i < perThread; ++i) body();
  });
  for (auto& t : ts) t.join();
  return kWorkers * perThread / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

lumarc::BackupParams Params() {
  lumarc::BackupParams p;
  p.Host = "https://127.0.0.1:1";
  p.Session = {"t", "s"};
  p.TenantID = "tenant";
  p.IOThreads = 4;
  p.BlockingThreads = 4;
  p.IPCChannelCap = 200;
  p.Logger = lumarc::NewStdoutLogger();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);

  auto opened = lumarc::NewBackup(Params());
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 1;
  }
  auto session = *opened;
  auto file = session->StartFile("/bench/session", lumarc::FileStat{}, "Dedup");
  if (!file.ok()) return 1;
  std::atomic<int> failed{0};
  auto viaSession = [&] {
    auto buf = session->AllocMem(kBlock);
    if (!buf.ok()) {
      ++failed;
      return;
    }
    auto room = (*buf)->Capacity();
    std::memset(room.data(), 0x5a, kBlock);
    if ((*buf)->SetLen(kBlock) || (*file)->Write(0, std::move(*buf))) ++failed;
  };

  // The direct arm: its own dispatcher and session handles, answers read by
  // the calling thread itself (every alloc_mem answer is as good as another).
  ::Dispatcher* d = nullptr;
  new_dispatcher(4, 4, 200, &d, 1, "backup");
  auto* bp = new_backup_params("https://127.0.0.1:1", 0, 0, new_session("s", "t"), "tenant", 1, "fs");
  new_backup(1, d, bp);
  free_backup_params(bp);
  Value v{};
  get_response(d, &v);
  ::Backup* b = v.backup_ptr;
  start_file(2, d, b, "/bench/direct", new_file_stat(0, 0, 0, 0, 0, 0, Buffer{nullptr, 0, 0, 1}), "Dedup");
  v = Value{};
  get_response(d, &v);
  ::BackupFile* f = v.file_ptr;
  std::atomic<uint64_t> ids{100};
  auto direct = [&] {
    alloc_mem(ids++, d, b, kBlock);
    Value a{};
    if (get_response(d, &a) != 0 || a.buf.ptr == nullptr) {
      ++failed;
      return;
    }
    std::memset(a.buf.ptr, 0x5a, kBlock);
    a.buf.len = kBlock;
    if (ErrInfo* e = file_write(d, f, 0, a.buf, false)) {
      free_err_info(e);
      ++failed;
    }
  };

  for (int r = 0; r < runs; ++r) {
    // The arms take turns going first, so neither always runs on a warmer heap.
    double ours = 0, ref = 0;
    if (r % 2 == 0) {
      ours = Rate(rounds / kWorkers, viaSession);
      ref = Rate(rounds / kWorkers, direct);
    } else {
      ref = Rate(rounds / kWorkers, direct);
      ours = Rate(rounds / kWorkers, viaSession);
    }
    fakevelmar::reset();  // keep the journal small between runs
    std::printf("4 MiB AllocMem+Write/s: session %.0f, direct exports %.0f, ratio %.2f (goal >= 0.8)\n", ours, ref,
                ours / ref);
  }
  if (failed) std::printf("failed round trips: %d\n", failed.load());

  (*file)->Close();
  session->End(0);
  session->Close();
  close_backup_file(3, d, f);
  close_backup(b);
  shutdown_dispatcher(d);
  v = Value{};
  while (get_response(d, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
  close_dispatcher(d);
  return failed ? 1 : 0;
}
