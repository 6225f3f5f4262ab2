// Two ratios within one run, against the fake libvelmar (which answers at once):
//  1. numbered round trips per second from 64 callers through the binding and
//     the dispatcher, beside the same number of request/answer hand-overs
//     through a plain mutex and condition-variable queue served by 10 threads;
//  2. 4 MiB file_write hand-overs per second from 10 writers through the
//     request workers, beside direct calls of the export from the same
//     threads. Each writer fills its buffer before handing it over in both arms.
#include <velmar.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "control.h"
#include "lumarc/dispatcher.h"

namespace {

constexpr int kCallers = 64;
constexpr int kWriters = 10;
constexpr size_t kWriteSize = 4 << 20;

template <class F>
double Rate(int threads, int perThread, F&& body) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) ts.emplace_back([&] {
    for (int i = 0; i < perThread; ++i) body();
  });
  for (auto& t : ts) t.join();
  return threads * perThread / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RetryReq : public lumarc::LumarcRequest, public lumarc::reqId {
 public:
  RetryReq(lumarc::Dispatcher& d, ::Backup* b) : d_(d), b_(b) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }
  kit::Error Submit() override {
    set_qn_retry_duration(reqid, d_.Sys().get(), b_, 900);
    return nullptr;
  }
  lumarc::Dispatcher& d_;
  ::Backup* b_;
};

class WriteReq : public lumarc::LumarcRequest {
 public:
  WriteReq(lumarc::Dispatcher& d, ::BackupFile* f, Buffer buf) : d_(d), f_(f), buf_(buf) {}
  uint64_t ReqID() const override { return 0; }
  void SetReqID(uint64_t) override {}
  kit::Error Submit() override {
    auto err = lumarc_sys::TakeErrinfo(file_write(d_.Sys().get(), f_, 0, buf_, false));
    reply.Send(err);
    return err;
  }
  void Abandon(const kit::Error& err) override { reply.Send(err); }
  kit::Chan<kit::Error> reply{1};
  lumarc::Dispatcher& d_;
  ::BackupFile* f_;
  Buffer buf_;
};

class NewBackupReq : public lumarc::LumarcRequest, public lumarc::reqId {
 public:
  explicit NewBackupReq(lumarc::Dispatcher& d) : d_(d) {}
  uint64_t ReqID() const override { return reqid; }
  void SetReqID(uint64_t id) override { reqid = id; }
  kit::Error Submit() override {
    auto* bp = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("s", "t"), "tenant", 3, "fs");
    int64_t rc = new_backup(reqid, d_.Sys().get(), bp);
    free_backup_params(bp);
    return lumarc_sys::FromErrcode(rc);
  }
  lumarc::Dispatcher& d_;
};

// A request queue of 10 served by 10 threads, each answer on the caller's own slot.
class Reference {
 public:
  Reference() {
    for (int i = 0; i < 10; ++i) workers_.emplace_back([this] { Serve(); });
  }
  ~Reference() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  void Call() {
    Slot slot;
    {
      std::unique_lock l(mu_);
      notFull_.wait(l, [&] { return q_.size() < 10; });
      q_.push_back(&slot);
    }
    cv_.notify_one();
    std::unique_lock l(slot.mu);
    slot.cv.wait(l, [&] { return slot.done; });
  }

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  void Serve() {
    while (true) {
      Slot* s;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !q_.empty(); });
        if (stop_ && q_.empty()) return;
        s = q_.front();
        q_.pop_front();
      }
      notFull_.notify_one();
      {
        std::lock_guard l(s->mu);
        s->done = true;
      }
      s->cv.notify_one();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, notFull_;
  std::deque<Slot*> q_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 64000;
  int writes = argc > 2 ? std::atoi(argv[2]) : 2000;
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  auto d = lumarc::NewDispatcher(4, 4, 1000, 1, "backup", nullptr);
  if (!d.ok()) return 1;
  auto& disp = **d;
  ::Backup* b = disp.GetResponse(std::make_shared<NewBackupReq>(disp)).first.value.Backup();

  double ours = Rate(kCallers, calls / kCallers, [&] { disp.GetResponse(std::make_shared<RetryReq>(disp, b)); });
  double ref;
  {
    Reference r;
    ref = Rate(kCallers, calls / kCallers, [&] { r.Call(); });
  }
  fakevelmar::reset();  // the journal of the first part is not needed
  std::printf("round trips/s: dispatcher %.0f, mutex+condvar %.0f, ratio %.2f (goal >= 0.5)\n", ours, ref, ours / ref);

  ::BackupFile* f = nullptr;
  {
    class StartReq : public lumarc::LumarcRequest, public lumarc::reqId {
     public:
      StartReq(lumarc::Dispatcher& d, ::Backup* b) : d_(d), b_(b) {}
      uint64_t ReqID() const override { return reqid; }
      void SetReqID(uint64_t id) override { reqid = id; }
      kit::Error Submit() override {
        start_file(reqid, d_.Sys().get(), b_, "/bench", new_file_stat(0, 0, 0, 0, 0, 0, Buffer{nullptr, 0, 0, 1}),
                   "Dedup");
        return nullptr;
      }
      lumarc::Dispatcher& d_;
      ::Backup* b_;
    };
    f = disp.GetResponse(std::make_shared<StartReq>(disp, b)).first.value.BackupFile();
  }
  auto fill = [] {
    Buffer buf = alloc_buf(kWriteSize);
    std::memset(buf.ptr, 0x5a, buf.len);
    return buf;
  };
  double queued = Rate(kWriters, writes / kWriters, [&] {
    auto w = std::make_shared<WriteReq>(disp, f, fill());
    if (!disp.SendAsync(w)) w->reply.Recv();
  });
  double direct = Rate(kWriters, writes / kWriters, [&] { lumarc_sys::TakeErrinfo(file_write(disp.Sys().get(), f, 0, fill(), false)); });
  std::printf("4 MiB writes/s: request workers %.0f, direct %.0f, ratio %.2f (goal >= 0.9)\n", queued, direct,
              queued / direct);
  close_backup(b);
  disp.Close();
  return 0;
}
