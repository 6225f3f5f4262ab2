#pragma once
// Test support for the restore objects: a read-session context without a peer, listed
// objects, blocks charged to the context's allocator, and a small reader of the queues that
// stands in for the service's consumer.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/mem.h"
#include "infra/test_util.h"
#include "syncer/context/context.h"
#include "syncer/rst/restore_object.h"

namespace syncer::rst::testing {

inline constexpr uint64_t kMemLimitMiB = 64;

// A read-session context with a 64 MiB allocator and the file limit given.
std::shared_ptr<context::Context> read_ctx(uint64_t file_limit = 0);

pipedefs::ObjectInfo obj_info(std::string path, std::string sync_method, bool ordered = false);

// A decompressed block at the offset, `size` bytes reserved in the context's allocator.
pipedefs::DataBlock block(const context::Context& ctx, std::string path, uint64_t offset, uint64_t size = 4096);
// A component block, reserved the same way.
pipedefs::DataBlock component_block(const context::Context& ctx, std::string container, std::string name,
                                    uint64_t offset, uint64_t size = 4096);

// Bytes the allocator has handed out and not got back.
uint64_t reserved(const context::Context& ctx);

// What a queue read gave: an item, an error (by code), or the end.
struct Got {
  enum Kind { Item, Error, End } kind = End;
  int64_t code = 0;
  uint64_t offset = 0;       // blocks
  std::string path;          // objects
  restore_object::ObjRef obj;

  static Got error(int64_t code) {
    Got g;
    g.kind = Error;
    g.code = code;
    return g;
  }
};
Got next_child(const context::Context& ctx, restore_object::ObjContext& o);
// Reads a block and frees it as the consumer would.
Got next_block(const context::Context& ctx, restore_object::ObjContext& o);
Got next_attr(const context::Context& ctx, restore_object::ObjContext& o);
Got next_component_block(const context::Context& ctx, restore_object::LockedRx<restore_object::BlockItem>& rx);

}  // namespace syncer::rst::testing
