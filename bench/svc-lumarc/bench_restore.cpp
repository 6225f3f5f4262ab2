// Objects per second walked through the restore objects over a fake tree of
// one-block files from 16 threads, beside the same walk through a plain
// stand-in of the dispatcher's shape (10 threads taking requests from a
// mutex and condition-variable queue, 10 routing answers to one-slot
// replies) in front of the same fake, in one run. The ratio is the figure
// (goal >= 0.5). Direct calls of the exports from one thread are reported
// for scale only.
#include <velmar.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "control.h"
#include "lumarc/read.h"

namespace {

constexpr int kWalkers = 16;

fakevelmar::RestoreNode Tree(int files) {
  fakevelmar::RestoreNode root;
  root.path = "/";
  root.folder = true;
  root.children.reserve(files);
  for (int i = 0; i < files; ++i) {
    fakevelmar::RestoreNode f;
    f.path = "/f" + std::to_string(i);
    f.blocks = {"0123456789abcdef"};
    root.children.push_back(std::move(f));
  }
  return root;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The engine client's walk: the root is pulled under a lock (one owner at a
// time), each file is walked by the thread that pulled it.
double SessionArm(int files) {
  fakevelmar::reset();
  fakevelmar::script_restore_tree(Tree(files));
  lumarc::ReadParams p;
  p.Host = "https://127.0.0.1:1";
  p.Session = {"t", "s"};
  p.WorkloadType = 11;
  p.IOThreads = 4;
  p.BlockingThreads = 4;
  p.IPCChannelCap = 200;
  p.Logger = lumarc::NewStdoutLogger();
  auto r = lumarc::NewRead(p);
  if (!r.ok()) return 0;
  auto rs = (*r)->InitRestore({});
  if (!rs.ok()) return 0;
  auto root = (*rs)->Start({{"/"}, {"*"}, {}});
  if (!root.ok()) return 0;
  std::mutex mu;
  std::atomic<int> walked{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kWalkers; ++t) ts.emplace_back([&] {
    for (;;) {
      lumarc::NextResult<std::unique_ptr<lumarc::ObjectDataOp>> c;
      {
        std::lock_guard l(mu);
        c = (*root)->NextObject();
      }
      if (c.Err || c.Done) return;
      auto& o = *c.Value;
      (void)o.NextAttribute();
      for (;;) {
        auto b = o.NextBlock();
        if (b.Err || b.Done) break;
        (void)b.Value->Slice();
        (void)b.Value->FreeMem();
        (void)b.Value->CleanupAndCheckpoint(false);
      }
      (void)o.Done(false);
      ++walked;
    }
  });
  for (auto& t : ts) t.join();
  double secs = Seconds(start);
  (void)(*root)->Done(false);
  (void)(*rs)->Close();
  (*r)->Close();
  return walked / secs;
}

// A plain stand-in of the dispatcher's shape.
class StandIn {
 public:
  explicit StandIn(Dispatcher* d) : d_(d) {
    for (int i = 0; i < 10; ++i) workers_.emplace_back([this] { requests(); });
    for (int i = 0; i < 10; ++i) workers_.emplace_back([this] { responses(); });
  }
  ~StandIn() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    shutdown_dispatcher(d_);
    for (auto& t : workers_) t.join();
    close_dispatcher(d_);
  }
  // Sends one call and waits for its answer.
  Value Call(std::function<void(uint64_t, Dispatcher*)> f) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool ready = false;
      Value v{};
    };
    auto slot = std::make_shared<Slot>();
    uint64_t id = next_++;
    {
      std::lock_guard l(routeMu_);
      route_[id] = [slot](const Value& v) {
        std::lock_guard sl(slot->mu);
        slot->v = v;
        slot->ready = true;
        slot->cv.notify_one();
      };
    }
    {
      std::lock_guard l(mu_);
      queue_.push_back([f, id, this] { f(id, d_); });
    }
    cv_.notify_one();
    std::unique_lock sl(slot->mu);
    slot->cv.wait(sl, [&] { return slot->ready; });
    return slot->v;
  }

 private:
  void requests() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  void responses() {
    for (;;) {
      Value v{};
      if (get_response(d_, &v) != 0 || v.dispatcher_shutdown) return;
      std::function<void(const Value&)> to;
      {
        std::lock_guard l(routeMu_);
        auto it = route_.find(v.reqid);
        if (it == route_.end()) continue;
        to = std::move(it->second);
        route_.erase(it);
      }
      to(v);
    }
  }
  Dispatcher* d_;
  std::atomic<uint64_t> next_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::mutex routeMu_;
  std::map<uint64_t, std::function<void(const Value&)>> route_;
  std::vector<std::thread> workers_;
};

// Opens a read, a restore and its root with the exports; `call` answers one
// queued export.
template <class CallFn>
std::pair<Restore*, Value> OpenRoot(Read** rd, CallFn&& call) {
  ReadParams* rp = new_read_params("https://127.0.0.1:1", 1, 2, "snap", new_session("s", "t"), "tenant", 3, "endpoint");
  Value v = call([rp](uint64_t id, Dispatcher* d) { new_read(id, d, rp); });
  free_read_params(rp);
  *rd = v.read_ptr;
  v = call([rd](uint64_t id, Dispatcher* d) { init_restore(id, d, *rd, new_restore_params("/ckpt", 0)); });
  Restore* rs = v.restore_ptr;
  v = call([rs](uint64_t id, Dispatcher* d) {
    Vec_PathBuf* paths = new_restore_path();
    add_restore_path(paths, "/");
    Vec_String* inc = new_str_vec();
    add_str_to_vec(inc, "*");
    start_restore(id, d, rs, paths, inc, new_str_vec());
  });
  return {rs, v};
}

// One file walked with the exports through `call`.
template <class CallFn>
void WalkFile(Value child, CallFn&& call) {
  ObjCtx* o = child.obj_ptr;
  Value a = call([o](uint64_t id, Dispatcher* d) { get_next_attr(id, d, o); });
  if (a.attrinfo_ptr) done_attribute(a.attrinfo_ptr);
  for (;;) {
    Value b = call([o](uint64_t id, Dispatcher* d) { get_next_block(id, d, o); });
    if (!b.binfo_ptr) break;
    BlockInfo* bi = b.binfo_ptr;
    Buffer buf = b.buf;
    call([=](uint64_t id, Dispatcher* d) { free_block_mem(id, d, buf, bi->len, bi->offset, "Block", o); });
    call([=](uint64_t id, Dispatcher* d) { checkpoint_block(id, d, bi, o, false); });
  }
  ObjectInfo* oi = child.oinfo_ptr;
  call([=](uint64_t id, Dispatcher* d) { done_object(id, d, o, oi, false); });
}

template <class CallFn>
void CloseAll(Read* rd, Restore* rs, Value root, CallFn&& call) {
  call([=](uint64_t id, Dispatcher* d) { done_object(id, d, root.obj_ptr, root.oinfo_ptr, false); });
  call([=](uint64_t id, Dispatcher* d) { close_restore(id, d, rs); });
  close_read(rd);
}

double StandInArm(int files) {
  fakevelmar::reset();
  fakevelmar::script_restore_tree(Tree(files));
  Dispatcher* d = nullptr;
  new_dispatcher(4, 4, 200, &d, 0, "restore");
  double rate;
  {
    StandIn s(d);
    auto call = [&](std::function<void(uint64_t, Dispatcher*)> f) { return s.Call(std::move(f)); };
    Read* rd = nullptr;
    auto [rs, root] = OpenRoot(&rd, call);
    std::mutex mu;
    std::atomic<int> walked{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < kWalkers; ++t) ts.emplace_back([&] {
      for (;;) {
        Value c;
        {
          std::lock_guard l(mu);
          ObjCtx* r = root.obj_ptr;
          c = call([r](uint64_t id, Dispatcher* dd) { get_next_obj(id, dd, r); });
        }
        if (!c.oinfo_ptr) return;
        WalkFile(c, call);
        ++walked;
      }
    });
    for (auto& t : ts) t.join();
    rate = walked / Seconds(start);
    CloseAll(rd, rs, root, call);
  }
  return rate;
}

double DirectArm(int files) {
  fakevelmar::reset();
  fakevelmar::script_restore_tree(Tree(files));
  Dispatcher* d = nullptr;
  new_dispatcher(4, 4, 200, &d, 0, "restore");
  uint64_t next = 1;
  auto call = [&](std::function<void(uint64_t, Dispatcher*)> f) {
    f(next++, d);
    Value v{};
    get_response(d, &v);
    return v;
  };
  Read* rd = nullptr;
  auto [rs, root] = OpenRoot(&rd, call);
  int walked = 0;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    ObjCtx* r = root.obj_ptr;
    Value c = call([r](uint64_t id, Dispatcher* dd) { get_next_obj(id, dd, r); });
    if (!c.oinfo_ptr) break;
    WalkFile(c, call);
    ++walked;
  }
  double rate = walked / Seconds(start);
  CloseAll(rd, rs, root, call);
  shutdown_dispatcher(d);
  close_dispatcher(d);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  std::printf("restore walk, %d one-block files, %d threads\n", files, kWalkers);
  for (int run = 0; run < runs; ++run) {
    double standIn, session;
    if (run % 2 == 0) {
      session = SessionArm(files);
      standIn = StandInArm(files);
    } else {
      standIn = StandInArm(files);
      session = SessionArm(files);
    }
    double direct = DirectArm(files);
    std::printf("run %d: session %.0f objects/s, stand-in %.0f objects/s, ratio %.2f (direct exports %.0f objects/s)\n",
                run + 1, session, standIn, standIn > 0 ? session / standIn : 0, direct);
  }
  auto reports = fakevelmar::reports();
  if (!reports.empty()) std::printf("fake reported %zu misuse(s), first: %s\n", reports.size(), reports[0].c_str());
  return 0;
}
