// 1,000,000 Open + GetClearance + Close over a generated tree from 400
// threads, beside the same four owner-thread round trips (open, receiver,
// history, close) through a plain mutex and condition-variable queue whose
// owner does insert, look-up, look-up and erase on a hash map. The ratio
// checker/reference is the figure; the bare map steps under one mutex are
// printed for scale only.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "conflictchecker/conflictchecker.h"

namespace {

constexpr int kThreads = 400;
int kOps = 1'000'000;  // the first argument may make it smaller
int kPerThread = kOps / kThreads;

std::vector<std::string> Tree() {
  std::vector<std::string> paths;
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b)
      for (int c = 0; c < 10; ++c)
        paths.push_back("/d" + std::to_string(a) + "/e" + std::to_string(b) + "/f" + std::to_string(c));
  return paths;
}

template <class F>
double Rate(F&& perThread) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) ts.emplace_back([&, t] { perThread(t); });
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kOps / s;
}

// One owner thread behind a mutex and condition-variable queue bounded at
// the checker's command-queue size; every request waits for its answer on a
// slot of its own.
class Reference {
 public:
  Reference() : owner_([this] { Run(); }) {}
  ~Reference() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    owner_.join();
  }
  uint64_t Call(std::function<uint64_t()> step) {
    Slot slot;
    {
      std::unique_lock l(mu_);
      notFull_.wait(l, [&] { return q_.size() < kQueueCap; });
      q_.push_back({std::move(step), &slot});
    }
    cv_.notify_one();
    std::unique_lock l(slot.mu);
    slot.cv.wait(l, [&] { return slot.done; });
    return slot.value;
  }
  std::unordered_map<uint64_t, std::string> map;  // owner only
  uint64_t next = 0;                              // owner only

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint64_t value = 0;
  };
  struct Req {
    std::function<uint64_t()> step;
    Slot* slot;
  };
  void Run() {
    for (;;) {
      Req r;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        r = std::move(q_.front());
        q_.pop_front();
      }
      notFull_.notify_one();
      uint64_t v = r.step();
      {
        std::lock_guard l(r.slot->mu);
        r.slot->value = v;
        r.slot->done = true;
      }
      r.slot->cv.notify_one();
    }
  }
  static constexpr size_t kQueueCap = lumarc::conflictchecker::defaultCmdChanSize;
  std::mutex mu_;
  std::condition_variable cv_, notFull_;
  std::deque<Req> q_;
  bool stop_ = false;
  std::thread owner_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace lumarc::conflictchecker;
  if (argc > 1) {
    kOps = std::stoi(argv[1]);
    kPerThread = kOps / kThreads;
  }
  const auto tree = Tree();

  auto cc = New(1u << 20, nullptr);
  double checker = Rate([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string& p = tree[(t * kPerThread + i) % tree.size()];
      auto [id, err] = cc->Open(p, ConflictCheckOperation::FileChange);
      if (!err) err = cc->GetClearance(id);
      cc->Close(id, kit::Error());
    }
  });
  cc->Shutdown();
  std::printf("checker   %10.0f ops/s\n", checker);
  std::fflush(stdout);

  double reference;
  {
    Reference ref;
    reference = Rate([&](int t) {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string& p = tree[(t * kPerThread + i) % tree.size()];
        uint64_t id = ref.Call([&] {
          uint64_t n = ++ref.next;
          ref.map.emplace(n, p);
          return n;
        });
        ref.Call([&] { return static_cast<uint64_t>(ref.map.count(id)); });
        ref.Call([&] { return static_cast<uint64_t>(ref.map.count(id)); });
        ref.Call([&] { return static_cast<uint64_t>(ref.map.erase(id)); });
      }
    });
  }

  std::mutex mu;
  std::unordered_map<uint64_t, std::string> map;
  uint64_t next = 0;
  double bare = Rate([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string& p = tree[(t * kPerThread + i) % tree.size()];
      std::lock_guard l(mu);
      uint64_t id = ++next;
      map.emplace(id, p);
      volatile size_t c = map.count(id) + map.count(id);
      (void)c;
      map.erase(id);
    }
  });

  std::printf("reference %10.0f ops/s (owner thread behind mutex + condition variable)\n", reference);
  std::printf("ratio     %10.2fx (goal >= 0.5x)\n", checker / reference);
  std::printf("bare map  %10.0f ops/s (map steps under one mutex, for scale)\n", bare);
  return 0;
}
