#include "engtest/restore_consumer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "infra/test_util.h"

namespace engtest {

using syncer::rst::restore_object::ObjRef;

RestoreConsumer::Progress RestoreConsumer::progress() const {
  std::lock_guard lk(pmu_);
  return progress_;
}

Ledger RestoreConsumer::walk(ObjRef root) {
  Ledger ledger;
  std::mutex mu;
  std::condition_variable cv;
  // Objects to take, by key: the order they were handed on, or with listing order their place
  // in the tree (the parent's key, then the child's index), so that a folder read later does
  // not put its files ahead of those of a folder listed before it.
  using Key = std::vector<uint64_t>;
  std::map<Key, std::pair<ObjRef, bool>> work;  // (object, is the root)
  uint64_t handed = 0;
  work.emplace(Key{handed++}, std::pair<ObjRef, bool>{std::move(root), true});
  size_t busy = 0;

  auto consume = [&](const ObjRef& o, bool is_root, const Key& key) {
    ConsumedObject c;
    c.obj = o;
    c.folder = o->is_folder();
    c.resume = o->info().resume;
    if (!is_root) {
      for (;;) {
        auto a = infra::testing::block_on(rt_, o->next_attribute());
        if (!a) {
          c.attr_errors.push_back(a.error().errcode());
          break;
        }
        if (!*a) break;
        c.attrs.push_back((*a)->attr_id);
      }
    }
    uint64_t freed = 0;
    if (c.folder) {
      for (;;) {
        auto n = infra::testing::block_on(rt_, o->next_object());
        if (!n) {
          c.errors.push_back(n.error().errcode());
          break;
        }
        if (!*n) break;
        // Handed on at once: a folder's queue is bounded, so its children must be taken while
        // its parent is still being read.
        {
          std::lock_guard lk(mu);
          Key k{handed++};
          if (listing_order_) {
            k = key;
            k.push_back(handed);
          }
          work.emplace(std::move(k), std::pair<ObjRef, bool>{std::move(**n), false});
          std::lock_guard pk(pmu_);
          progress_.queued = work.size();
        }
        cv.notify_one();
      }
    } else if (o->is_container() && opt_.read_blocks) {
      // As the service restores a container: component by component, attributes then blocks.
      bool failed = false;
      for (;;) {
        auto n = infra::testing::block_on(rt_, o->next_component());
        if (!n) {
          c.errors.push_back(n.error().errcode());
          failed = true;
          continue;  // the container's error comes once, then no component
        }
        if (!*n) break;
        const auto comp = std::move(**n);
        ConsumedComponent& cc = c.components[comp->name()];
        c.component_order.push_back(comp->name());
        for (;;) {
          auto a = infra::testing::block_on(rt_, comp->next_attribute());
          if (!a) {
            cc.attr_errors.push_back(a.error().errcode());
            break;
          }
          if (!*a) break;
          cc.attrs.push_back((*a)->attr_id);
        }
        for (;;) {
          auto b = infra::testing::block_on(rt_, comp->next_block());
          if (!b) {
            cc.errors.push_back(b.error().errcode());
            break;
          }
          if (!*b) break;
          auto& blk = **b;
          if (cc.bytes.size() < blk.offset + blk.len) cc.bytes.resize(blk.offset + blk.len, '\0');
          if (blk.data.len) cc.bytes.replace(blk.offset, blk.len, reinterpret_cast<const char*>(blk.data.ptr), blk.len);
          infra::mem::Buffer given = blk.data;
          comp->free_block_mem(blk.data.ptr, blk.len, blk.offset, blk.block_type, give_back_ ? &given : nullptr);
          {
            std::lock_guard pk(pmu_);
            ++progress_.blocks;
          }
          infra::mem::Buffer::free(given);
          ++freed;
        }
        if (!cc.errors.empty() || !cc.attr_errors.empty()) failed = true;
      }
      infra::testing::block_on(rt_, o->done_object(failed));
      c.done = true;
    } else if (opt_.read_blocks) {
      bool failed = false;
      int fd = -1;
      if (!out_dir_.empty()) {
        const std::filesystem::path dst = std::filesystem::path(out_dir_) / o->path().substr(1);
        std::filesystem::create_directories(dst.parent_path());
        fd = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) failed = true;
      }
      for (;;) {
        auto b = infra::testing::block_on(rt_, o->next_block());
        if (!b) {
          c.errors.push_back(b.error().errcode());
          failed = true;
          break;
        }
        if (!*b) break;
        auto& blk = **b;
        c.blocks.emplace_back(blk.offset, blk.len);
        {
          std::lock_guard pk(pmu_);
          ++progress_.blocks;
        }
        if (fd >= 0) {
          struct stat st {};
          if (blk.data.len != 0) {
            if (::pwrite(fd, blk.data.ptr, blk.data.len, static_cast<off_t>(blk.offset)) !=
                static_cast<ssize_t>(blk.data.len))
              failed = true;
          } else if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < blk.offset + blk.len &&
                     ::ftruncate(fd, static_cast<off_t>(blk.offset + blk.len)) != 0) {
            failed = true;
          }
        }
        infra::testing::block_on(rt_, o->checkpoint_block(blk.len, blk.offset, false));
        infra::mem::Buffer given = blk.data;
        o->free_block_mem(blk.data.ptr, blk.len, blk.offset, blk.block_type, give_back_ ? &given : nullptr);
        infra::mem::Buffer::free(given);  // as the command that gives the block back does
        ++freed;
      }
      if (fd >= 0) {
        if (::fsync(fd) != 0) failed = true;
        ::close(fd);
      }
      infra::testing::block_on(rt_, o->done_object(failed));
      c.done = true;
    }
    std::lock_guard lk(mu);
    ledger.blocks_freed += freed;
    if (is_root)
      ledger.root_errors = std::move(c.errors);
    else
      ledger.objects[o->path()] = std::move(c);
  };

  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::max<size_t>(opt_.threads, 1); ++i) {
    threads.emplace_back([&] {
      for (;;) {
        std::pair<ObjRef, bool> next;
        Key key;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return !work.empty() || busy == 0; });
          if (work.empty()) return;  // nothing queued and nobody who could queue more
          key = work.begin()->first;
          next = std::move(work.begin()->second);
          work.erase(work.begin());
          ++busy;
          std::lock_guard pk(pmu_);
          progress_.queued = work.size();
          progress_.in_hand.push_back(next.second ? std::string("(root)") : next.first->path());
        }
        consume(next.first, next.second, key);
        {
          std::lock_guard lk(mu);
          --busy;
          std::lock_guard pk(pmu_);
          auto& h = progress_.in_hand;
          h.erase(std::find(h.begin(), h.end(), next.second ? std::string("(root)") : next.first->path()));
          ++progress_.objects;
        }
        cv.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  return ledger;
}

}  // namespace engtest
