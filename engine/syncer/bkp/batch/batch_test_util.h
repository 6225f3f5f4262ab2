#pragma once
// A backup session with files, blocks, attributes and components for object-start
// batch and stage tests, and the outcome of a waiter as text.

#include <memory>
#include <string>
#include <vector>

#include "infra/sync/oneshot.h"
#include "qnspec/objstart.h"
#include "syncer/bkp/batch/mod.h"
#include "syncer/bkp/bkp_test_util.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"

namespace batchtest {

namespace bkp = syncer::bkp;
namespace os = qnspec::objstart;

inline bkptest::Options options(uint32_t weighting_factor = 0) {
  bkptest::Options o;
  o.mem_limit_mib = 64;
  if (weighting_factor) o.config = [weighting_factor](auto& c) { c.weighting_factor = weighting_factor; };
  return o;
}

struct Fx {
  explicit Fx(bkptest::Options o = options()) : Fx(bkptest::make_session(std::move(o))) {}
  // A session whose context the caller built (its sync configuration installed).
  explicit Fx(std::unique_ptr<bkptest::Session> session) : s(std::move(session)) { s->start_pipeline(); }
  ~Fx() { s->shutdown(); }

  uint64_t free_bytes() const { return s->ctx->allocator().available_permits(); }
  uint64_t limit() const { return s->ctx->allocator().limit(); }

  bkp::file::FilePtr file(const std::string& path, const std::string& method = "File64K") {
    return s->start(path, method);
  }
  bkp::container::ContainerPtr container(const std::string& path) { return s->start_container(path); }
  bkp::types::SrcChunk chunk(const bkp::file::FilePtr& f, uint64_t off, uint64_t len = 4096, bool cloud = false) {
    return bkp::types::SrcChunk{{uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off), 0xcc}, "blk-" + std::to_string(off), s->block(len), f, f->wg().add_work(),
                                bkp::new_chunk_id(), off, cloud};
  }
  bkp::types::LargeAttr attr(const bkp::file::FilePtr& f, const std::string& id, size_t len = 5000,
                             bool skip_wait = false) {
    auto a = bkp::types::LargeAttr::new_(id, std::vector<uint8_t>(len, 'a'), std::nullopt, f, f->wg().add_work(),
                                         skip_wait);
    a.checksum = {7, 7};
    return a;
  }
  bkp::types::SrcComponent comp(const bkp::container::ContainerPtr& c, const std::string& id, uint64_t len = 2048) {
    bkp::FileStat st;
    st.size = len;
    return bkp::types::SrcComponent{id, "FileBlob", st, len, s->block(len), bkp::new_chunk_id(), {9, 9}, c,
                                    c->file()->wg().add_work()};
  }

  std::unique_ptr<bkptest::Session> s;
};

template <class T>
std::string outcome(infra::sync::oneshot::Receiver<infra::Expected<T, syncer::error::Error>>& rx) {
  auto r = rx.try_recv();
  if (!r) return r.error() == infra::sync::oneshot::RecvError::Closed ? "closed" : "pending";
  if (!*r) return "err:" + std::to_string(r->error().errcode());
  if constexpr (std::is_same_v<T, std::string>) return "ok:" + **r;
  else return "ok";
}

// The answer records.
inline os::StartChunkRsp block(uint64_t off, bool missing, std::string upload_id = "u1", std::string handle = "h",
                               std::string algo = "ZStd") {
  os::StartChunkRsp c;
  c.offset = off;
  c.missing = missing;
  c.success = true;
  c.upload_id = std::move(upload_id);
  c.handle_id = std::move(handle);
  c.block_id = "B" + std::to_string(off);
  c.chunk_probe_cookie = "pc" + std::to_string(off);
  c.compression_algo = std::move(algo);
  return c;
}
inline os::ProbeAttrRsp attr_rsp(std::string id, bool missing, std::string upload_id = "u1") {
  os::ProbeAttrRsp a;
  a.attr_id = std::move(id);
  a.missing = missing;
  a.success = true;
  a.upload_id = std::move(upload_id);
  a.attr_probe_cookie = "ac";
  a.compression_algo = "ZStd";
  return a;
}
inline os::StartPathRsp path_rsp(std::string path, std::string cookie,
                                 std::optional<std::vector<os::StartChunkRsp>> blocks = std::nullopt) {
  os::StartPathRsp p;
  p.path = std::make_shared<const std::string>(std::move(path));
  p.obj_cookie = std::move(cookie);
  p.probe_chunks = std::move(blocks);
  return p;
}
inline os::ObjStartRsp answer(std::vector<os::StartPathRsp> paths, std::vector<std::string> upload_ids = {"u1"}) {
  os::ObjStartRsp r;
  r.start_info = std::move(paths);
  for (auto& id : upload_ids) {
    auto u = std::make_shared<os::PutUrl>();
    u->success = true;
    u->upload_type = "Block";
    r.upload_info.emplace(id, std::move(u));
  }
  return r;
}

}  // namespace batchtest
