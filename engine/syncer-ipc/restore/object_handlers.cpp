// Handlers of the commands on restore objects and container components: hand out
// children, attributes, blocks and components, take confirmations and block memory back.

#include <utility>

#include "c_records.h"
#include "handlers.h"
#include "list_records.h"
#include "restore/restore_handlers.h"
#include "syncer/context/context.h"
#include "syncer/rst/restore_object.h"

namespace syncer_ipc {

namespace {

using syncer::error::Error;
using syncer::rst::restore_object::ComponentContext;
using syncer::rst::restore_object::HandedBlock;
using syncer::rst::restore_object::ObjContext;

std::shared_ptr<ObjContext> object(const ObjCtxRef& o) { return std::dynamic_pointer_cast<ObjContext>(o); }
std::shared_ptr<ComponentContext> component(const ComponentCtxRef& c) {
  return std::dynamic_pointer_cast<ComponentContext>(c);
}

template <class Cmd>
Error foreign(const Cmd&) {
  return not_available(Cmd::kName);
}

Owned<QnObjStat> stat_record(const qnspec::obj::QnObjectStat& s) {
  return Owned<QnObjStat>(types::qn_obj_stat_new(s), csyncer::qn_obj_stat_free);
}

Owned<Buffer> owned(infra::mem::Buffer b) { return Owned<Buffer>(csyncer::to_c(b), csyncer::buffer_free); }

rsp::NextBlock block_view(std::optional<HandedBlock> b) {
  if (!b) return {};
  rsp::BlockView v;
  v.offset = b->offset;
  v.len = b->len;
  v.checksum.assign(b->checksum.begin(), b->checksum.end());
  v.path = std::move(b->path);
  v.block_type = std::move(b->block_type);
  v.data = owned(b->data);
  return rsp::NextBlock{std::move(v)};
}

rsp::NextAttribute attr_view(std::string path, std::optional<qnspec::restore_spec::AttrBlock> a) {
  if (!a) return {};
  rsp::AttributeView v;
  v.path = std::move(path);
  v.attr_id = std::move(a->attr_id);
  v.attr_buf = owned(infra::mem::Buffer::from_vec(std::move(a->attr_buf)));
  return rsp::NextAttribute{std::move(v)};
}

}  // namespace

namespace restore {

void free_attr_info(AttributesInfo info) {
  csyncer::buffer_free(info.attr_id);
  csyncer::buffer_free(info.attr_buf);
  csyncer::buffer_free(info.path);
}

}  // namespace restore

boost::asio::awaitable<HandlerResult> handle(cmd::NextObject c) {
  auto o = object(c.obj);
  if (!o) co_return infra::unexpected(foreign(c));
  auto r = co_await o->next_object();
  if (!r) co_return infra::unexpected(std::move(r).error());
  if (!*r) co_return IpcCmdRsp{rsp::NextObject{}};
  auto& child = **r;
  rsp::ObjectView v;
  v.path = child->path();
  v.resume = child->info().resume;
  v.dummy = child->is_dummy();
  v.stat = stat_record(child->info().stat);
  v.err = child->info().error;
  v.obj = std::move(child);
  co_return IpcCmdRsp{rsp::NextObject{std::move(v)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::NextAttribute c) {
  if (c.ctx.kind == RestoreContext::Kind::Component) {
    auto k = component(c.ctx.component);
    if (!k) co_return infra::unexpected(foreign(c));
    auto r = co_await k->next_attribute();
    if (!r) co_return infra::unexpected(std::move(r).error());
    co_return IpcCmdRsp{attr_view({}, std::move(*r))};
  }
  auto o = object(c.ctx.object);
  if (!o) co_return infra::unexpected(foreign(c));
  auto r = co_await o->next_attribute();
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{attr_view(o->path(), std::move(*r))};
}

boost::asio::awaitable<HandlerResult> handle(cmd::FolderInitDone c) {
  if (auto o = object(c.obj)) o->drop_permit();
  co_return IpcCmdRsp{rsp::FolderInitDone{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::DoneObject c) {
  if (auto o = object(c.obj)) co_await o->done_object(c.write_error);
  co_return IpcCmdRsp{rsp::DoneObject{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::NextBlock c) {
  if (c.ctx.kind == RestoreContext::Kind::Component) {
    auto k = component(c.ctx.component);
    if (!k) co_return infra::unexpected(foreign(c));
    auto r = co_await k->next_block();
    if (!r) co_return infra::unexpected(std::move(r).error());
    co_return IpcCmdRsp{block_view(std::move(*r))};
  }
  auto o = object(c.ctx.object);
  if (!o) co_return infra::unexpected(foreign(c));
  auto r = co_await o->next_block();
  if (!r) co_return infra::unexpected(std::move(r).error());
  co_return IpcCmdRsp{block_view(std::move(*r))};
}

boost::asio::awaitable<HandlerResult> handle(cmd::NextComponent c) {
  auto o = object(c.obj);
  if (!o) co_return infra::unexpected(foreign(c));
  auto r = co_await o->next_component();
  if (!r) co_return infra::unexpected(std::move(r).error());
  if (!*r) co_return IpcCmdRsp{rsp::NextComponent{}};
  rsp::ComponentView v;
  v.component_id = (**r)->name();
  v.stat = stat_record((**r)->stat());
  v.component = std::move(**r);
  co_return IpcCmdRsp{rsp::NextComponent{std::move(v)}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::CheckpointBlock c) {
  if (c.ctx.kind == RestoreContext::Kind::Component) {
    // A container is confirmed whole by its DoneObject.
    auto k = component(c.ctx.component);
    VLOG_DEBUG("syncer::rst::restore_object")
        .message("Component block checkpoint \xe2\x80\x94 container-level tracking only")
        .field("op", "checkpoint_component_block")
        .field("offset", c.offset)
        .field("length", c.len)
        .field("error", c.write_error)
        .field("component_id", k ? k->name() : std::string());
    co_return IpcCmdRsp{rsp::CheckpointBlock{}};
  }
  if (auto o = object(c.ctx.object)) co_await o->checkpoint_block(c.len, c.offset, c.write_error);
  co_return IpcCmdRsp{rsp::CheckpointBlock{}};
}

boost::asio::awaitable<HandlerResult> handle(cmd::FreeBlockMem c) {
  const uint8_t* ptr = c.buf ? c.buf->ptr : nullptr;
  infra::mem::Buffer given = c.buf ? csyncer::from_c(*c.buf) : infra::mem::Buffer::empty();
  if (c.ctx.kind == RestoreContext::Kind::Component) {
    if (auto k = component(c.ctx.component)) k->free_block_mem(ptr, c.len, c.offset, c.block_type, &given);
  } else if (auto o = object(c.ctx.object)) {
    o->free_block_mem(ptr, c.len, c.offset, c.block_type, &given);
  }
  // A buffer the engine lent is kept for the next decoded block; anything else is freed with
  // the command.
  if (c.buf) *c.buf = csyncer::to_c(given);
  co_return IpcCmdRsp{rsp::FreeBlockMem{}};
}

}  // namespace syncer_ipc
