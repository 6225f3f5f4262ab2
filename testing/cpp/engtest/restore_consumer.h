#pragma once
// A restore's consumer as the service is one: N threads walk the object tree from the root
// handle through the consumer operations (next object, next attribute, next block, block
// memory back, checkpoint and done marks), and a ledger keeps what each object gave and what
// was given back.
//
//   engtest::RestoreConsumer c(rt, {.threads = 4});
//   auto ledger = c.walk(root);  // returns once every queue it took has ended

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "infra/runtime.h"
#include "syncer/rst/restore_object.h"

namespace engtest {

// What the consumer met for one component of a container.
struct ConsumedComponent {
  std::vector<std::string> attrs;     // attribute ids in arrival order
  std::vector<int64_t> attr_errors;   // codes met on its attribute queue
  std::vector<int64_t> errors;        // codes met on its block queue
  std::string bytes;                  // its blocks written at their offsets
};

// What the consumer met for one object.
struct ConsumedObject {
  syncer::rst::restore_object::ObjRef obj;
  bool folder = false;
  bool resume = false;                                // the listing marked it left in flight by an earlier attempt
  std::vector<std::string> attrs;                     // attribute ids in arrival order
  std::vector<int64_t> attr_errors;                   // codes of attribute errors met
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // (offset, length) in arrival order
  std::vector<int64_t> errors;                        // codes met on the object's block or child queue
  bool done = false;                                  // the done mark was given
  std::vector<std::string> component_order;           // a container's components as handed out
  std::map<std::string, ConsumedComponent> components;
};

struct Ledger {
  std::map<std::string, ConsumedObject> objects;  // by path
  std::vector<int64_t> root_errors;               // codes met on the root's child queue
  uint64_t blocks_freed = 0;                      // blocks whose memory was given back
};

class RestoreConsumer {
 public:
  struct Options {
    size_t threads = 4;
    // Read files' blocks and mark them done. Off when nothing downloads the blocks: the
    // block queues of files then stay open.
    bool read_blocks = true;
  };
  RestoreConsumer(infra::runtime::SpannedRuntime rt, Options opt) : rt_(std::move(rt)), opt_(opt) {}

  // Walks the tree below `root` (the root placeholder is not in the ledger).
  Ledger walk(syncer::rst::restore_object::ObjRef root);
  // Files read from then on are written below `dir` at their paths as the service writes
  // them: each block at its offset, zero ranges as the file's size, fsynced before the done mark.
  void write_files_to(std::string dir) { out_dir_ = std::move(dir); }

  // Takes objects in listing order (depth first, each folder's children as offered) rather than
  // in the order folder readers handed them on, as the service's per-folder workers do.
  void take_in_listing_order() { listing_order_ = true; }
  // Hands each block's buffer back with free_block_mem, as the service's FreeBlockMem does, so
  // the engine decodes the next block of its size into it.
  void give_buffers_back() { give_back_ = true; }

  // What a running walk has done so far, for a watchdog on another thread.
  struct Progress {
    uint64_t blocks = 0;                // blocks taken
    uint64_t objects = 0;               // objects finished
    size_t queued = 0;                  // objects handed on, not yet taken by a thread
    std::vector<std::string> in_hand;   // paths the threads are reading now
  };
  Progress progress() const;

 private:
  infra::runtime::SpannedRuntime rt_;
  Options opt_;
  std::string out_dir_;
  bool listing_order_ = false;
  bool give_back_ = false;
  mutable std::mutex pmu_;
  Progress progress_;
};

}  // namespace engtest
