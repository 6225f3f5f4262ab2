// Hundreds of workers over one tree with random kinds: an observer checks
// that no two conflicting operations are ever cleared at once and that every
// clearance ends.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "conflictchecker/conflictchecker.h"

namespace lumarc::conflictchecker {
namespace {

using Op = ConflictCheckOperation;

// An independent statement of the rules, on clean absolute paths:
// must `later` wait for `earlier`.
bool Below(const std::string& anc, const std::string& p) {
  return p.size() > anc.size() && p.compare(0, anc.size(), anc) == 0 && p[anc.size()] == '/';
}
bool MustWait(const std::string& ep, Op e, const std::string& lp, Op l) {
  if (ep == lp) {
    switch (e) {
      case Op::FileChange: return l == Op::FileChange || l == Op::FileDelete;
      case Op::FolderChange: return l == Op::FolderChange || l == Op::FolderDelete;
      default: return true;
    }
  }
  if (Below(lp, ep)) return l == Op::FolderDelete && (e == Op::FolderDelete || e == Op::FileDelete);
  if (Below(ep, lp)) return e == Op::FolderChange && (l == Op::FolderChange || l == Op::FileChange);
  return false;
}

struct Active {
  uint64_t id;
  std::string path;
  Op kind;
};

class Observer {
 public:
  void Enter(const Active& a) {
    std::lock_guard l(mu_);
    for (const auto& o : active_) {
      const Active& earlier = o.id < a.id ? o : a;
      const Active& later = o.id < a.id ? a : o;
      if (MustWait(earlier.path, earlier.kind, later.path, later.kind)) ++violations_;
    }
    active_.push_back(a);
  }
  void Leave(uint64_t id) {
    std::lock_guard l(mu_);
    std::erase_if(active_, [id](const Active& x) { return x.id == id; });
  }
  int violations() {
    std::lock_guard l(mu_);
    return violations_;
  }

 private:
  std::mutex mu_;
  std::vector<Active> active_;
  int violations_ = 0;
};

std::vector<std::string> Tree() {
  std::vector<std::string> paths;
  const char* names[] = {"a", "b", "c"};
  for (auto x : names) {
    paths.push_back(std::string("/") + x);
    for (auto y : names) {
      paths.push_back(std::string("/") + x + "/" + y);
      for (auto z : names) paths.push_back(std::string("/") + x + "/" + y + "/" + z);
    }
  }
  return paths;
}

TEST(ConflictCheckerStress, NoTwoConflictingOperationsRunAtOnce) {
  constexpr int kThreads = 400;
  constexpr int kOpsPerThread = 25;
  const auto tree = Tree();
  auto cc = New(1u << 20, nullptr);
  Observer obs;
  std::atomic<int> cleared{0}, refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kOpsPerThread; ++i) {
        const std::string& path = tree[rng() % tree.size()];
        Op kind = static_cast<Op>(1 + rng() % 4);
        auto [id, err] = cc->Open(path, kind);
        ASSERT_FALSE(err) << err.Text();
        if (kit::Error e = cc->GetClearance(id)) {
          ++refused;  // an earlier operation failed; nothing is done
        } else {
          ++cleared;
          obs.Enter({id, path, kind});
          std::this_thread::yield();
          obs.Leave(id);
        }
        // A few failures, so waiters also see failed results and history.
        kit::Error result = rng() % 50 == 0 ? NewErrOpFailed(1000 + t) : kit::Error();
        ASSERT_FALSE(cc->Close(id, result));
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(obs.violations(), 0);
  EXPECT_EQ(cleared + refused, kThreads * kOpsPerThread);
  EXPECT_GT(cleared.load(), 0);
  Stats st = cc->GetStats();
  EXPECT_EQ(st.GetClearanceIn, st.GetClearanceOut);
  EXPECT_EQ(st.Open, static_cast<uint64_t>(kThreads * kOpsPerThread));
  cc->Shutdown();
}

}  // namespace
}  // namespace lumarc::conflictchecker
