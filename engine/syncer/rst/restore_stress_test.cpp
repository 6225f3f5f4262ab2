// A whole restore walk through the router: one listing task plumbs 1,000 objects, feeds their
// blocks and attributes and routes random errors at all four levels, while 8 reader threads
// walk the folder tree as the service does. Every queue must end, every object context must
// go exactly once, and the allocator must get every reserved byte back.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "infra/test_util.h"
#include "syncer/rst/restore_process.h"
#include "syncer/rst/rst_test_util.h"

namespace syncer::rst::restore_process {
namespace {

using infra::testing::block_on;
using pipedefs::RestoreErrorType;
using pipedefs::RestorePipeError;
using restore_object::ObjContext;
using restore_object::ObjRef;
using restore_object::RstObj;
using testing::Got;

constexpr int kFolders = 40;
constexpr int kPerFolder = 24;  // 40 + 40 x 24 = 1,000 objects
constexpr uint64_t kBlock = 4096;

struct Walk {
  std::shared_ptr<context::Context> ctx = testing::read_ctx();
  restore_ckpt::RestoreCheckpoint ckpt{"", 1 << 20, 50, CheckpointMode::BlockLevel};
  std::shared_ptr<RestoreProcess> rp;
  ObjRef root;
  std::mutex mu;
  std::vector<std::weak_ptr<ObjContext>> made;

  Walk() {
    auto r = RstObj::dummy_folder(ctx, "", ckpt);
    root = r.obj_ctx;
    rp = RestoreProcess::new_(ctx, ckpt, std::move(r), {"/r"}, RestoreParams{});
  }

  boost::asio::awaitable<void> error(RestoreErrorType t) {
    RestorePipeError e{error::Error::unknown("stress"), std::move(t)};
    co_await rp->process_error(std::move(e));  // e is named
  }

  std::vector<restore_object::ComponentData> comps() {
    std::vector<restore_object::ComponentData> v(2);
    for (int i = 0; i < 2; ++i) {
      v[i].name = "disk" + std::to_string(i);
      v[i].chunks.emplace(2);
    }
    return v;
  }

  // The listing task.
  boost::asio::awaitable<void> list(uint32_t seed, bool restore_error) {
    std::mt19937 rng(seed);
    auto roll = [&](int pct) { return static_cast<int>(rng() % 100) < pct; };
    auto add = [&](std::string path, std::string method, bool ordered,
                   std::optional<std::vector<restore_object::ComponentData>> c) -> boost::asio::awaitable<ObjRef> {
      auto info = testing::obj_info(path, method, ordered);
      std::string cookie = "c", lead = "/r";
      std::optional<restore_object::Permit> permit;
      auto r = co_await rp->process_new_obj(std::move(info), std::move(cookie), std::move(lead), std::move(c),
                                            std::move(permit));
      if (!r) co_return nullptr;
      auto e = method == "Folder" ? ObjRef() : nullptr;
      if (method == "Folder") {
        auto f = rp->maps().get_obj_tx(path);
        e = f ? f->ctx : nullptr;
      } else {
        auto b = rp->maps().get_blk_tx(path);
        e = b ? b->ctx : nullptr;
      }
      if (e) {
        std::lock_guard lk(mu);
        made.push_back(e);
      }
      co_return e;
    };
    auto step = add("/r", "Folder", false, std::nullopt);
    auto top = co_await std::move(step);
    for (int f = 0; f < kFolders; ++f) {
      const auto folder = "/r/d" + std::to_string(f);
      auto fstep = add(folder, "Folder", false, std::nullopt);
      auto fo = co_await std::move(fstep);
      if (fo) fo->pre_attr({"a"});
      for (int i = 0; i < kPerFolder; ++i) {
        if (restore_error && f == kFolders / 2 && i == 0) {
          auto step = error({pipedefs::RestoreLevel{}});
          co_await std::move(step);
        }
        const auto path = folder + "/o" + std::to_string(i);
        const bool container = i % 6 == 5;
        auto ostep = add(path, container ? "Container" : "VMDK", i % 3 == 0,
                         container ? std::optional(comps()) : std::nullopt);
        auto o = co_await std::move(ostep);
        if (!o) continue;
        o->pre_attr({"a"});
        if (!container) {
          for (uint64_t b = 0; b < 3; ++b) o->pre_block(b * kBlock, "c", "/r");
          o->with_state([](restore_object::ObjState& s) { s.blocks_listed = true; });
        }
        std::vector<RestoreErrorType> errs;
        if (roll(8)) errs.push_back({pipedefs::PathLevel{path}});
        if (roll(8)) errs.push_back({pipedefs::AttributeLevel{path}});
        if (container && roll(30)) errs.push_back({pipedefs::ComponentLevel{path, "disk1"}});
        for (auto& t : errs) {
          auto step = error(std::move(t));
          co_await std::move(step);
        }
        // Blocks, last first so that ordered objects buffer.
        if (container) {
          for (auto& c : comps()) {
            for (uint64_t b = 0; b < 2; ++b) {
              auto e = rp->maps().get_component_blk_tx(path, c.name);
              if (!e) break;
              auto store = e->ctx->component_store(c.name);
              auto blk = testing::component_block(*ctx, path, c.name, b * kBlock);
              auto s = co_await store->send_block(std::move(blk));
              (void)s;
            }
          }
          auto gone = rp->maps().remove_blk_tx(path);
        } else {
          for (int b = 2; b >= 0; --b) {
            auto e = rp->maps().get_blk_tx(path);
            if (!e) break;
            auto blk = testing::block(*ctx, path, b * kBlock);
            if (co_await e->ctx->new_block(e->tx, std::move(blk))) {
              auto gone = rp->maps().remove_blk_tx(path);
            }
          }
        }
        qnspec::restore_spec::AttrBlock a;
        a.attr_id = "a";
        pipedefs::AttrInfo ai{path, {a}};
        auto r = co_await rp->process_attribute(std::move(ai));
        (void)r;
      }
      qnspec::restore_spec::AttrBlock a;
      a.attr_id = "a";
      pipedefs::AttrInfo ai{folder, {a}};
      auto r = co_await rp->process_attribute(std::move(ai));
      (void)r;
      co_await rp->process_done_listing(folder);
    }
    if (top) {
      top->pre_attr({"a"});
      qnspec::restore_spec::AttrBlock a;
      a.attr_id = "a";
      pipedefs::AttrInfo ai{"/r", {a}};
      auto r = co_await rp->process_attribute(std::move(ai));
      (void)r;
    }
    std::string top_path = "/r";
    co_await rp->process_done_listing(std::move(top_path));
    rp->process_done_new_objs();
  }
};

// The service's side: 8 threads take objects from a shared list and read all their queues.
struct Readers {
  explicit Readers(Walk& walk) : w(walk) {}
  Walk& w;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ObjRef> todo;
  int busy = 0;
  size_t objects = 0;

  void run() {
    for (;;) {
      ObjRef o;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !todo.empty() || busy == 0; });
        if (todo.empty()) return;
        o = std::move(todo.front());
        todo.pop_front();
        ++busy;
      }
      drain(*o);
      o.reset();
      std::lock_guard lk(mu);
      --busy;
      ++objects;
      cv.notify_all();
    }
  }

  void drain(ObjContext& o) {
    if (o.is_folder()) {
      for (;;) {
        auto g = testing::next_child(*w.ctx, o);
        if (g.kind != Got::Item) break;
        std::lock_guard lk(mu);
        todo.push_back(std::move(g.obj));
        cv.notify_one();
      }
    }
    while (testing::next_block(*w.ctx, o).kind != Got::End) {
    }
    if (o.is_container()) {
      for (auto& [name, s] : *o.component_stores())
        while (testing::next_component_block(*w.ctx, *s->rx()).kind != Got::End) {
        }
    }
    while (testing::next_attr(*w.ctx, o).kind != Got::End) {
    }
  }
};

void run_walk(uint32_t seed, bool restore_error) {
  Walk w;
  Readers r(w);
  r.todo.push_back(w.root);
  r.busy = 1;  // the listing counts as busy until it ends
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { r.run(); });
  block_on(w.ctx->runtime(), w.list(seed, restore_error));
  {
    std::lock_guard lk(r.mu);
    --r.busy;
    r.cv.notify_all();
  }
  w.root.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(w.rp->maps().sizes(), std::make_tuple(size_t{0}, size_t{0}, size_t{0}));
  w.rp.reset();
  infra::testing::eventually([&] {
    for (auto& m : w.made)
      if (!m.expired()) return false;
    return true;
  });
  EXPECT_EQ(testing::reserved(*w.ctx), 0u);
  if (!restore_error) {
    EXPECT_EQ(w.made.size(), 1u + kFolders + kFolders * kPerFolder);
  }
}

TEST(RestoreStress, ThousandObjectsEightReadersRandomErrors) {
  for (uint32_t seed : {1u, 2u, 3u}) run_walk(seed, false);
}

TEST(RestoreStress, RestoreLevelErrorMidWalk) {
  for (uint32_t seed : {4u, 5u}) run_walk(seed, true);
}

}  // namespace
}  // namespace syncer::rst::restore_process
