#include "syncer/rst/rst_test_util.h"

#include "engtest/recording_clients.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"

namespace syncer::rst::testing {

namespace {
using infra::testing::block_on;

uint64_t offset_of(const pipedefs::DataBlock& b) {
  if (auto* f = std::get_if<qnspec::restore_spec::FileChunk>(&b.chunk.kind)) return f->offset;
  if (auto* c = std::get_if<qnspec::restore_spec::ComponentChunkInfo>(&b.chunk.kind)) return c->chunk.offset;
  return 0;
}

Got from_block(std::optional<restore_object::BlockItem> v) {
  if (!v) return {};
  if (!*v) return Got::error(v->error().errcode());
  Got g;
  g.kind = Got::Item;
  g.offset = offset_of(**v);
  (*v)->reservation.release(pipedefs::kReleaseDoneBlock);
  return g;
}
}  // namespace

std::shared_ptr<context::Context> read_ctx(uint64_t file_limit) {
  qnspec::session::Session s;
  s.session_id = "sid-1";
  s.refresh_token = qnspec::SecretString("refresh-secret");
  s.access_token = qnspec::SecretString("access-secret");
  s.token_type = qnspec::session::TokenType::Access;
  auto p = rd::ReadParams::new_("qn.example:443", 7, 9, "snap-1", s, "tenant-1", 1234, "vmware");
  EXPECT_TRUE(p);
  p->mem_limit = kMemLimitMiB;
  p->file_limit = file_limit;
  auto r = context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
               .with_runtime(infra::testing::test_runtime())
               .with_client_factory(std::make_shared<engtest::RecordingFactory>())
               .build();
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? *r : nullptr;
}

pipedefs::ObjectInfo obj_info(std::string path, std::string sync_method, bool ordered) {
  pipedefs::ObjectInfo i;
  i.parent_path = pathkey::parent(path).value_or("");
  i.path = std::move(path);
  i.stat.sync_method = std::move(sync_method);
  i.ordered = ordered;
  return i;
}

static pipedefs::MemReservation reserve(const context::Context& ctx, uint64_t size) {
  const auto& a = ctx.allocator();
  EXPECT_TRUE(a.try_acquire_permits(size, infra::mem::kReserve));
  return pipedefs::MemReservation(a, size);
}

pipedefs::DataBlock block(const context::Context& ctx, std::string path, uint64_t offset, uint64_t size) {
  pipedefs::DataBlock b;
  b.path = std::move(path);
  b.block_type = "Block";
  qnspec::restore_spec::FileChunk c;
  c.offset = offset;
  c.size = size;
  b.chunk.kind = c;
  b.reservation = reserve(ctx, size);
  return b;
}

pipedefs::DataBlock component_block(const context::Context& ctx, std::string container, std::string name,
                                    uint64_t offset, uint64_t size) {
  pipedefs::DataBlock b;
  b.path = container;
  b.block_type = "Block";
  qnspec::restore_spec::ComponentChunkInfo c;
  c.container_path = std::move(container);
  c.component_name = std::move(name);
  c.chunk.offset = offset;
  c.chunk.size = size;
  b.chunk.kind = c;
  b.reservation = reserve(ctx, size);
  return b;
}

uint64_t reserved(const context::Context& ctx) {
  const auto& a = ctx.allocator();
  return a.limit() - a.available_permits();
}

Got next_child(const context::Context& ctx, restore_object::ObjContext& o) {
  auto v = block_on(ctx.runtime(), o.obj_rx().recv());
  if (!v) return {};
  if (!*v) return Got::error(v->error().errcode());
  Got g;
  g.kind = Got::Item;
  g.path = (**v)->path();
  g.obj = **v;
  return g;
}

Got next_block(const context::Context& ctx, restore_object::ObjContext& o) {
  return from_block(block_on(ctx.runtime(), o.blk_rx().recv()));
}

Got next_component_block(const context::Context& ctx, restore_object::LockedRx<restore_object::BlockItem>& rx) {
  return from_block(block_on(ctx.runtime(), rx.recv()));
}

Got next_attr(const context::Context& ctx, restore_object::ObjContext& o) {
  auto v = block_on(ctx.runtime(), o.attr_rx().recv());
  if (!v) return {};
  if (!*v) return Got::error(v->error().errcode());
  Got g;
  g.kind = Got::Item;
  g.path = (*v)->attr_id;
  return g;
}

}  // namespace syncer::rst::testing
