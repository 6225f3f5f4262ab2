// Read, restore and cached-read exports against fake engine objects: what each
// command carries (with every conversion), what each call takes over and
// releases, the restore and cache parameter rules, and the null checks.

#include <velmar.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <mutex>
#include <future>
#include <string>

#include "arg_objects.h"
#include "c_records.h"
#include "dispatcher.h"
#include "engtest/recording_handler.h"
#include "handler_seam.h"
#include "qnproxy/token.h"
#include "syncer/chdrd/cached_read.h"
#include "syncer/network_check/network_check.h"
#include "syncer/rd/ms_fetch.h"
#include "syncer/rd/read.h"
#include "syncer/rst/restore.h"

namespace {

using namespace syncer_ipc;
using ::testing::HasSubstr;
using syncer::error::Error;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

Vec_String* texts(std::initializer_list<const char*> items) {
  auto* v = new_str_vec();
  for (const char* t : items) add_str_to_vec(v, t);
  return v;
}

Vec_PathBuf* paths(std::initializer_list<const char*> items) {
  auto* v = new_restore_path();
  for (const char* t : items) add_restore_path(v, t);
  return v;
}

class FakeRead : public syncer::rd::read::Read {
 public:
  syncer::rd::read::Stats stats() const override { return s; }
  infra::stats::CacheStatus cache_status() const override { return {true, true, 0, false, false}; }
  void done() override { ++dones; }
  void close() override { ++closes; }
  Error report_error(Error e) override { return e; }
  syncer::rd::read::Stats s;
  int dones = 0, closes = 0;
};
class FakeRestore : public syncer::rst::restore::Restore {
 public:
  void abort() override { aborted = true; }
  Error report_error(Error e) override { return e; }
  bool aborted = false;
};
class FakeObj : public syncer::rst::restore_object::ObjCtx {
 public:
  Error report_error(Error e) override { return e; }
};
class FakeComponent : public syncer::rst::restore_object::ComponentCtx {
 public:
  Error report_error(Error e) override { return e; }
};
class FakeCachedRead : public syncer::chdrd::CachedRead {};

class ReadExports : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(new_dispatcher(2, 2, 16, &d_, 1, "restore"), 0); }
  void TearDown() override {
    delete rd_;
    delete rst_;
    delete obj_;
    delete comp_;
    delete cr_;
    shutdown_dispatcher(d_);
    Value v{};
    while (get_response(d_, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
    close_dispatcher(d_);
  }
  Value next() {
    Value v{};
    EXPECT_EQ(get_response(d_, &v), 0);
    return v;
  }
  Dispatcher* d_ = nullptr;
  std::shared_ptr<FakeRead> read_ = std::make_shared<FakeRead>();
  std::shared_ptr<FakeRestore> restore_ = std::make_shared<FakeRestore>();
  std::shared_ptr<FakeObj> object_ = std::make_shared<FakeObj>();
  std::shared_ptr<FakeComponent> component_ = std::make_shared<FakeComponent>();
  Read* rd_ = new Read{read_};
  Restore* rst_ = new Restore{restore_};
  ObjCtx* obj_ = new ObjCtx{object_};
  ComponentCtx* comp_ = new ComponentCtx{component_};
  CachedRead* cr_ = new CachedRead{std::make_shared<FakeCachedRead>()};
};

struct H {
  Dispatcher* d;
  Read* rd;
  Restore* rst;
  ObjCtx* obj;
  ComponentCtx* comp;
  CachedRead* cr;
};

struct Row {
  const char* name;
  const char* cmd;
  std::function<void(uint64_t, const H&)> call;
  std::function<void(IpcCmd&)> check;
  const char* text;
};

const syncer::rd::MSFetchParamsV1& v1(IpcCmd& c) {
  return std::get<syncer::rd::MSFetchParamsV1>(std::get<cmd::MSFetch>(c).ms_fetch_params->v);
}

uint8_t caller_bytes[64];

TEST_F(ReadExports, EachQueuedExportSubmitsItsCommandWithItsConversions) {
  const Row rows[] = {
      {"read_fetch with a base id", "ReadFetch",
       [](uint64_t r, const H& h) {
         read_fetch(r, h.d, h.rd, "s2", "/p", "ck", 9, texts({"a"}), true, true, false, "s1", true);
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::ReadFetch>(c);
         EXPECT_EQ(x.diff_fetch, "s1");
         EXPECT_TRUE(x.fetch_all_bmap);
       },
       "snapshot_id=\"s2\", path=\"/p\", cookie=\"ck\", limit=9, include_attrs=[\"a\"], recurse=true, fetch_bmap=true, "
       "continue_on_block_error=false, diff_fetch=\"s1\""},
      {"read_fetch without a base id", "ReadFetch",
       [](uint64_t r, const H& h) { read_fetch(r, h.d, h.rd, "s2", "/p", "", 1, texts({}), false, false, true, "", true); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::ReadFetch>(c);
         EXPECT_TRUE(x.diff_fetch.empty());
         EXPECT_FALSE(x.fetch_all_bmap);  // no differential fetch, so nothing to fetch in full
       },
       "diff_fetch=\"\""},
      {"read_fetch_download_info", "ReadFetchDownloadInfo",
       [](uint64_t r, const H& h) { read_fetch_download_info(r, h.d, h.rd, texts({"b1", "b2"})); }, nullptr,
       "block_ids=[\"b1\", \"b2\"]"},
      {"read_dir", "ReadDir", [](uint64_t r, const H& h) { read_dir(r, h.d, h.rd, "/d\xff", 50, "next"); }, nullptr,
       "limit=50, next_cookie=\"next\""},
      {"multi_snapshots_fetch", "MSFetch",
       [](uint64_t r, const H& h) { multi_snapshots_fetch(r, h.d, h.rd, "ck", "/m", true, false, 7, texts({})); },
       [](IpcCmd& c) {
         auto& p = v1(c);
         EXPECT_FALSE(p.start_snapshot_id);
         EXPECT_FALSE(p.include_attrs);  // an empty list is no list
         EXPECT_TRUE(p.latest_only);
       },
       "MSFetchParams { cookie: \"ck\", path: \"/m\", start_snapshot_id: None, end_snapshot_id: None, latest_only: true"},
      {"ranged_snapshot_fetch", "MSFetch",
       [](uint64_t r, const H& h) { ranged_snapshot_fetch(r, h.d, h.rd, "", "/m", "", "s9", true, 3, texts({"x", "y"})); },
       [](IpcCmd& c) {
         auto& p = v1(c);
         EXPECT_EQ(p.start_snapshot_id, std::optional<std::string>(""));  // empty ids still travel
         EXPECT_EQ(p.end_snapshot_id, std::optional<std::string>("s9"));
         EXPECT_FALSE(p.latest_only);
         EXPECT_EQ(p.include_attrs, (std::optional<Texts>(Texts{"x", "y"})));
       },
       ""},
      {"multi_snapshots_fetch_v2 without range", "MSFetchV2",
       [](uint64_t r, const H& h) {
         multi_snapshots_fetch_v2(r, h.d, h.rd, "ck", "/v", false, true, 11, texts({}), "ps", true, true,
                                  new_multi_snapshot_req_filter_vec(), nullptr);
       },
       [](IpcCmd& c) {
         auto& p = std::get<syncer::rd::MSFetchParamsV2>(std::get<cmd::MSFetchV2>(c).ms_fetch_params->v);
         EXPECT_FALSE(p.path_range);
         EXPECT_FALSE(p.include_attrs);
         EXPECT_EQ(p.path_snapshot_id, "ps");
       },
       "MSFetchParamsV2 { cookie: \"ck\", exclude_quarantined: true, filters: 0, include_attrs: None, "
       "include_deleted_rp: true, latest_only: false, limit: 11, path: \"/v\", path_snapshot_id: \"ps\", "
       "recurse: true, path_range: false }"},
      {"multi_snapshots_fetch_v2 with range", "MSFetchV2",
       [](uint64_t r, const H& h) {
         multi_snapshots_fetch_v2(r, h.d, h.rd, "", "/v", false, false, 1, texts({"z"}), "", false, false,
                                  new_multi_snapshot_req_filter_vec(), new_path_range("/a", "/b"));
       },
       [](IpcCmd& c) {
         auto& p = std::get<syncer::rd::MSFetchParamsV2>(std::get<cmd::MSFetchV2>(c).ms_fetch_params->v);
         EXPECT_TRUE(p.path_range);
         EXPECT_EQ(p.include_attrs, (std::optional<Texts>(Texts{"z"})));
       },
       "path_range: true"},
      {"lookup", "Lookup", [](uint64_t r, const H& h) { lookup(r, h.d, h.rd, "/l", texts({"a"})); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::Lookup>(c).include_attrs, Texts{"a"}); }, "path=\"/l\""},
      {"multi_snapshots_lookup", "MultiSnapshotsLookup",
       [](uint64_t r, const H& h) { multi_snapshots_lookup(r, h.d, h.rd, "s", "/l", texts({})); }, nullptr,
       "snap_id=\"s\", path=\"/l\""},
      {"fetch_chunks", "FetchChunks",
       [](uint64_t r, const H& h) {
         auto* v = new_fetch_chunks_req_vec();
         add_fetch_chunks_req_to_vec(v, "/f", "s", 4096, 100);
         fetch_chunks(r, h.d, h.rd, v, "ck");
       },
       nullptr, "size: 100, start_offset: 4096"},
      {"read_fetch_qn_objects", "ReadFetchQnObjects",
       [](uint64_t r, const H& h) {
         read_fetch_qn_objects(r, h.d, h.rd, "s", "/q", "c", true, 2, texts({}), true, true, true);
       },
       [](IpcCmd& c) { EXPECT_TRUE(std::get<cmd::ReadFetchQnObjects>(c).fetch_uncommitted); },
       "resync=true, limit=2, recurse=true, exclude_quarantined=true"},
      {"read_fetch_qn_objects_v2", "ReadFetchQnObjectsV2",
       [](uint64_t r, const H& h) {
         read_fetch_qn_objects_v2(r, h.d, h.rd, "s", "/q", "c", false, 2, texts({}), true, false, true, true);
       },
       [](IpcCmd& c) { EXPECT_TRUE(std::get<cmd::ReadFetchQnObjectsV2>(c).recurse); },
       "exclude_quarantined=false, fetch_bmap=true, include_components=true"},
      {"read_fetch_qn_objects_with_attrs", "ReadFetchQnObjectsWithAttrs",
       [](uint64_t r, const H& h) { read_fetch_qn_objects_with_attrs(r, h.d, h.rd, "s", "/q", "c", false, 4, texts({"k"}), false); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::ReadFetchQnObjectsWithAttrs>(c).include_attrs, Texts{"k"}); },
       "limit=4, recurse=false"},
      {"read_blocks", "ReadBlocks",
       [](uint64_t r, const H& h) {
         auto* m = new_read_blocks_req();
         add_read_blocks_req_in_map(m, "b1", caller_bytes, 8);
         add_read_blocks_req_in_map(m, "b2", caller_bytes + 8, 8);
         add_read_blocks_req_in_map(m, "b1", caller_bytes + 16, 32);  // the last buffer wins
         read_blocks(r, h.d, h.rd, m);
       },
       [](IpcCmd& c) {
         auto& m = std::get<cmd::ReadBlocks>(c).request->v;
         ASSERT_EQ(m.size(), 2u);
         EXPECT_EQ(m.at("b1").pos, caller_bytes + 16);
         EXPECT_EQ(m.at("b1").remaining, 32u);
       },
       ""},
      {"end_read_session", "EndReadSession", [](uint64_t r, const H& h) { end_read_session(r, h.d, h.rd, 0x1FF); },
       nullptr, "state=-1"},  // the low byte, as int8
      {"rd_set_file_limit", "SetFileLimit", [](uint64_t r, const H& h) { rd_set_file_limit(r, h.d, h.rd, 0); }, nullptr,
       "limit=0"},
      {"init_restore", "InitRestore",
       [](uint64_t r, const H& h) {
         auto* p = new_restore_params("/ckpt", 100);
         set_checkpoint_mode(p, 2);
         init_restore(r, h.d, h.rd, p);
       },
       [](IpcCmd& c) {
         auto& p = std::get<cmd::InitRestore>(c).params->v;
         EXPECT_EQ(p.checkpoint_path, "/ckpt");
         EXPECT_EQ(p.checkpoint_after, 100u);
         EXPECT_EQ(p.checkpoint_mode, syncer::rst::CheckpointMode::ContainerLevel);
       },
       ""},
      {"start_restore", "StartRestore",
       [](uint64_t r, const H& h) { start_restore(r, h.d, h.rst, paths({"/a", "/b\xfe"}), texts({"i"}), texts({"e"})); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::StartRestore>(c);
         EXPECT_EQ(x.paths[1].bytes, "/b\xfe");
         EXPECT_EQ(x.include_attrs, Texts{"i"});
         EXPECT_EQ(x.exclude_attrs, Texts{"e"});
       },
       "paths=[\"/a\", "},
      {"restore_estimate", "RestoreEstimate",
       [](uint64_t r, const H& h) {
         auto* k = new_u64_vec();
         add_u64_element_to_vec(k, 5);
         restore_estimate(r, h.d, h.rst, paths({"/a"}), k);
       },
       nullptr, "paths=[\"/a\"], ed_keys=[5]"},
      {"get_next_obj", "NextObject", [](uint64_t r, const H& h) { get_next_obj(r, h.d, h.obj); }, nullptr, ""},
      {"get_next_attr", "NextAttribute", [](uint64_t r, const H& h) { get_next_attr(r, h.d, h.obj); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::NextAttribute>(c).ctx;
         EXPECT_EQ(x.kind, RestoreContext::Kind::Object);
         EXPECT_TRUE(x.object);
       },
       ""},
      {"get_next_block", "NextBlock", [](uint64_t r, const H& h) { get_next_block(r, h.d, h.obj); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::NextBlock>(c).ctx.kind, RestoreContext::Kind::Object); }, ""},
      {"get_next_component", "NextComponent", [](uint64_t r, const H& h) { get_next_component(r, h.d, h.obj); }, nullptr,
       ""},
      {"get_next_component_block", "NextBlock",
       [](uint64_t r, const H& h) { get_next_component_block(r, h.d, h.comp); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::NextBlock>(c).ctx;
         EXPECT_EQ(x.kind, RestoreContext::Kind::Component);
         EXPECT_TRUE(x.component);
       },
       ""},
      {"get_next_component_attr", "NextAttribute",
       [](uint64_t r, const H& h) { get_next_component_attr(r, h.d, h.comp); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::NextAttribute>(c).ctx.kind, RestoreContext::Kind::Component); }, ""},
      {"free_block_mem", "FreeBlockMem",
       [](uint64_t r, const H& h) { free_block_mem(r, h.d, alloc_buf(16), 16, 4096, "Regular", h.obj); },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::FreeBlockMem>(c);
         EXPECT_EQ(x.buf->len, 16u);
         EXPECT_EQ(x.len, 16u);
         EXPECT_EQ(x.offset, 4096u);
         EXPECT_EQ(x.block_type, "Regular");
       },
       ""},
      {"free_component_block_mem with cap 0", "FreeBlockMem",
       [](uint64_t r, const H& h) {
         free_component_block_mem(r, h.d, Buffer{caller_bytes, 8, 0, 1}, 8, 0, "Sp\xffrse", h.comp);
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::FreeBlockMem>(c);
         EXPECT_EQ(x.buf->ptr, nullptr);  // owns nothing, so it goes on empty
         EXPECT_EQ(x.buf->len, 0u);
         EXPECT_EQ(x.block_type, "Sp?rse");  // only logged: decoded lossily, never refused
         EXPECT_EQ(x.ctx.kind, RestoreContext::Kind::Component);
       },
       ""},
      {"checkpoint_block", "CheckpointBlock",
       [](uint64_t r, const H& h) {
         auto* b = new BlockInfo{512, 64, csyncer::buffer_from_bytes("ck"), csyncer::buffer_from_bytes("/p"),
                                 csyncer::buffer_from_bytes("Regular")};
         checkpoint_block(r, h.d, b, h.obj, true);
       },
       [](IpcCmd& c) {
         auto& x = std::get<cmd::CheckpointBlock>(c);
         EXPECT_EQ(x.offset, 512u);
         EXPECT_EQ(x.len, 64u);
         EXPECT_TRUE(x.write_error);
       },
       ""},
      {"checkpoint_component_block", "CheckpointBlock",
       [](uint64_t r, const H& h) {
         checkpoint_component_block(r, h.d, new BlockInfo{1, 2, {}, {}, {}}, h.comp, false);
       },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::CheckpointBlock>(c).ctx.kind, RestoreContext::Kind::Component); }, ""},
      {"folder_init_done", "FolderInitDone", [](uint64_t r, const H& h) { folder_init_done(r, h.d, h.obj); }, nullptr, ""},
      {"get_restore_checkpoint_file_name", "GetCheckpointFileName",
       [](uint64_t r, const H& h) { get_restore_checkpoint_file_name(r, h.d, h.rst); }, nullptr, ""},
      {"cleanup_checkpoint", "CleanupCheckpoint", [](uint64_t r, const H& h) { cleanup_checkpoint(r, h.d, h.rst); },
       nullptr, ""},
      {"init_cache", "InitCache", [](uint64_t r, const H& h) { init_cache(r, h.d, h.rd, new_cache_params(64, 256, 16)); },
       nullptr, "cache_params=CacheParams { cache_entries: 256, meta_ahead_count: 64, read_ahead_count: 16 }"},
      {"read_file", "ReadFile", [](uint64_t r, const H& h) { read_file(r, h.d, h.cr, "/r", 10, 20, caller_bytes); },
       [](IpcCmd& c) { EXPECT_EQ(std::get<cmd::ReadFile>(c).buf, caller_bytes); }, "path=\"/r\", offset=10, size=20"},
      {"multi_snapshots_read_file", "MultiSnapshotsReadFile",
       [](uint64_t r, const H& h) { multi_snapshots_read_file(r, h.d, h.cr, "s", "/r", 1, 2, caller_bytes); }, nullptr,
       "snap_id=\"s\", path=\"/r\", offset=1, size=2"},
      {"cached_lookup", "CachedLookup", [](uint64_t r, const H& h) { cached_lookup(r, h.d, h.cr, "/c"); }, nullptr,
       "path=\"/c\""},
      {"cached_multi_snapshots_lookup", "CachedMultiSnapshotsLookup",
       [](uint64_t r, const H& h) { cached_multi_snapshots_lookup(r, h.d, h.cr, "/c", "s"); }, nullptr,
       "path=\"/c\", snap_id=\"s\""},
      {"get_cached_read_stats", "GetCachedReadStats", [](uint64_t r, const H& h) { get_cached_read_stats(r, h.d, h.cr); },
       nullptr, ""},
  };
  engtest::RecordingHandler h;
  const H handles{d_, rd_, rst_, obj_, comp_, cr_};
  uint64_t reqid = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool ran = false;
    h.answer(row.cmd, [&](IpcCmd& c) -> HandlerResult {
      ran = true;
      if (row.check) row.check(c);
      return infra::unexpected(Error::unknown("answered by the test"));
    });
    row.call(++reqid, handles);
    Value v = next();
    EXPECT_EQ(v.reqid, reqid);
    EXPECT_TRUE(ran);
    ASSERT_NE(v.err_ptr, nullptr);
    free_err_info(v.err_ptr);
    auto seen = h.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_THAT(seen.back(), HasSubstr(std::string("Cmd=IpcCmd::") + row.cmd));
    EXPECT_THAT(seen.back(), HasSubstr(row.text));
  }
}

TEST_F(ReadExports, ConsumingExportsHandOverTheCallersShare) {
  engtest::RecordingHandler h;
  std::promise<void> go;
  auto released = go.get_future().share();
  std::weak_ptr<FakeObj> obj_seen = object_;
  long obj_uses = 0, next_uses = 0;
  h.answer("NextObject", [&](IpcCmd& c) -> HandlerResult {
    next_uses = std::get<cmd::NextObject>(c).obj.use_count();
    return IpcCmdRsp{rsp::NextObject{}};
  });
  bool restore_alive = false;
  h.answer("DoneObject", [&](IpcCmd& c) -> HandlerResult {
    obj_uses = std::get<cmd::DoneObject>(c).obj.use_count();
    return IpcCmdRsp{rsp::DoneObject{}};
  });
  h.answer("CloseRestore", [&](IpcCmd& c) -> HandlerResult {
    released.wait();
    restore_alive = std::get<cmd::CloseRestore>(c).rst != nullptr;
    return IpcCmdRsp{rsp::CloseRestore{}};
  });
  object_.reset();  // the caller's handle holds the only share now
  get_next_obj(9, d_, obj_);  // takes a share of its own beside the caller's
  EXPECT_EQ(next().err_ptr, nullptr);
  auto* info = new ObjectInfo{};
  info->path = csyncer::buffer_from_bytes("/obj");
  info->qn_obj_stat.sync_method = csyncer::buffer_from_bytes("File1M");
  info->err_obj = csyncer::err_obj_from_error(Error::unknown("e"));
  done_object(1, d_, obj_, info, false);
  obj_ = nullptr;
  EXPECT_EQ(next().err_ptr, nullptr);
  EXPECT_EQ(obj_uses, next_uses - 1);  // moved, not shared
  EXPECT_TRUE(obj_seen.expired());

  close_restore(2, d_, rst_);
  rst_ = nullptr;
  restore_.reset();
  go.set_value();
  EXPECT_EQ(next().err_ptr, nullptr);
  EXPECT_TRUE(restore_alive);

  free_component_handle(comp_);
  comp_ = nullptr;
  free_component_handle(nullptr);
  close_cached_read(3, d_, cr_);
  cr_ = nullptr;
  Value v = next();
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_THAT(text_of(v.err_ptr->msg), HasSubstr("IpcCmd::CloseCachedRead is not available in this build"));
  free_err_info(v.err_ptr);
}

TEST_F(ReadExports, SynchronousCallsReachTheSessionAndReleaseTheirRecords) {
  read_->s.num_s3api_nw_retry = 3;
  read_->s.restored_bag_comp_bytes = 9;
  read_->s.kw_bytes_outbound = 15;
  ReadStats* s = get_read_stats(rd_);
  EXPECT_EQ(s->num_s3api_nw_retry, 3u);
  EXPECT_EQ(s->restored_bag_comp_bytes, 9u);
  EXPECT_EQ(s->kw_bytes_outbound, 15u);
  free_read_stats(s);
  CacheStatus* cs = rd_get_cache_status(rd_);
  EXPECT_TRUE(cs->kw_connected);
  free_kwstatus(cs);
  done_read(rd_);
  EXPECT_EQ(read_->dones, 1);
  close_read(rd_);
  rd_ = nullptr;
  EXPECT_EQ(read_->closes, 1);
  abort_restore(rst_);
  EXPECT_TRUE(restore_->aborted);
  auto* a = new AttributesInfo{csyncer::buffer_from_bytes("/p"), csyncer::buffer_from_bytes("id"),
                               csyncer::buffer_from_bytes("v")};
  done_attribute(a);
  auto* ci = new ComponentInfo{csyncer::buffer_from_bytes("c1"), {}};
  ci->qn_obj_stat.stat_attr = csyncer::buffer_from_bytes("attr");
  free_component_info(ci);
  auto* dist = static_cast<FileDistributionElement*>(::operator new(sizeof(FileDistributionElement) * 2));
  EstimateStatsObj est{1, 2, 3, {dist, 2, 2}};
  free_rst_est_stat_obj(est);
  free_cached_read_stats(new CachedReadStats{});
}

TEST(RestoreParamsRules, CheckpointModesMapByTableNeverByCast) {
  using M = syncer::rst::CheckpointMode;
  const std::pair<int, M> rows[] = {{0, M::BlockLevel}, {1, M::FileLevel}, {2, M::ContainerLevel}, {3, M::None},
                                    {4, M::BlockLevel}, {7, M::BlockLevel}, {255, M::BlockLevel},
                                    {static_cast<uint8_t>(int8_t{-1}), M::BlockLevel}};
  for (auto [in, want] : rows) {
    SCOPED_TRACE(in);
    auto* p = new_restore_params("/c", 0);
    set_checkpoint_mode(p, static_cast<uint8_t>(in));
    EXPECT_EQ(p->v.checkpoint_mode, want);
    delete p;
  }
}

TEST(RestoreParamsRules, DefaultsContainersAndDiffBase) {
  auto* p = new_restore_params("/ck", 50);
  EXPECT_EQ(p->v.checkpoint_after, 50u);
  EXPECT_FALSE(p->v.diff_base_snapshot_id);
  EXPECT_EQ(p->v.checkpoint_mode, syncer::rst::CheckpointMode::BlockLevel);
  EXPECT_FALSE(p->v.include_containers);
  EXPECT_FALSE(p->v.restore_containers);
  EXPECT_EQ(p->v.download_meta_worker_count, 0u);

  set_diff_base_snapshot_id(p, "");
  EXPECT_EQ(p->v.diff_base_snapshot_id, std::optional<std::string>(""));  // present, empty
  set_restore_include_containers(p, paths({"/c1", "/c2", "/c1"}));
  EXPECT_EQ(p->v.include_containers, (std::optional<std::set<std::string>>({"/c1", "/c2"})));
  set_restore_include_containers(p, paths({}));
  EXPECT_FALSE(p->v.include_containers);  // no limit
  set_download_meta_worker_count(p, 4);
  set_download_meta_max_size(p, 8);
  set_ordered_restore(p, true);
  set_checkpoint_after_container(p, 3);
  set_exclude_quarantined(p, true);
  set_restore_containers(p, true);
  EXPECT_EQ(p->v.download_meta_max_size, 8u);
  EXPECT_EQ(p->v.checkpoint_after_container, 3u);
  EXPECT_TRUE(p->v.ordered_restore && p->v.exclude_quarantined && p->v.restore_containers);
  delete p;
}

TEST(CacheParamsRules, ValidateStopsAtTheFirstFailure) {
  struct Case {
    uint64_t meta, entries, ahead;
    const char* text;  // empty: passes
  };
  const Case cases[] = {
      {64, 256, 16, ""},
      {1, 1, 0, ""},
      {64, 255, 16, "Requested number of cache entries is not supported : 255. Cache entries should be atleast 16 times of read ahead count"},
      {0, 256, 1, "Requested number of meta ahead count is not supported : 0. Meta ahead count should be between 1 to 256 inclusively"},
      {257, 256, 1, "Requested number of meta ahead count is not supported : 257. Meta ahead count should be between 1 to 256 inclusively"},
      {64, 0, 0, "Requested number of cache entries is not supported : 0. Cache entries should be greater than 1"},
      {64, 16, UINT64_MAX,  // no wrap-around
       "Requested number of cache entries is not supported : 16. Cache entries should be atleast 16 times of read ahead count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.meta) + "," + std::to_string(c.entries) + "," + std::to_string(c.ahead));
    CacheParams* p = new_cache_params(c.meta, c.entries, c.ahead);
    EXPECT_EQ(p->v.meta_ahead_count, c.meta);
    EXPECT_EQ(p->v.cache_entries, c.entries);
    auto r = p->v.validate();
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), 100046);
      EXPECT_THAT(r.error().to_string(), HasSubstr(std::string("Invalid Cache params. Error : ") + c.text));
    }
    delete p;
  }
}

ReadParams* read_params(const char* workload = "fs") {
  return new_read_params("https://127.0.0.1:1", 7, 8, "snap", new_session("sid", "refresh-secret"), "tenant", 3,
                         workload);
}

TEST(ReadParamsRules, DefaultsSettersAndZeroRules) {
  ReadParams* p = read_params();
  ASSERT_NE(p, nullptr);
  const auto& v = p->v;
  EXPECT_EQ(v.sid, 7u);
  EXPECT_EQ(v.cid, 8u);
  EXPECT_EQ(v.snapshot_id, "snap");
  EXPECT_EQ(v.io_threads, 1u);
  EXPECT_EQ(v.blocking_threads, 3u);
  EXPECT_EQ(v.cpu_threads, 1u);
  EXPECT_EQ(v.buffer_alignment, 1u);
  EXPECT_EQ(v.codec, 0);
  EXPECT_EQ(v.file_limit, 0u);
  EXPECT_FALSE(v.ssl_insecure);

  set_restore_network_timeouts(p, 1, 2, 3);
  EXPECT_EQ(v.connect_timeout, 1u);
  EXPECT_EQ(v.meta_timeout, 2u);
  EXPECT_EQ(v.data_timeout, 3u);
  set_restore_buffer_alignment(p, 4096);
  set_restore_buffer_alignment(p, 0);  // 0 leaves it
  EXPECT_EQ(v.buffer_alignment, 4096u);
  set_read_data_limit(p, 64);
  set_read_data_limit(p, 0);
  EXPECT_EQ(v.data_limit, 64u);
  set_read_file_limit(p, 10);
  set_read_file_limit(p, 0);  // 0 is stored
  EXPECT_EQ(v.file_limit, 0u);
  set_read_file_weight_factor(p, 5);
  set_restore_io_threads(p, 4);
  set_restore_cpu_threads(p, 2);
  set_restore_blocking_threads(p, 6);
  set_restore_mem_limit(p, 512);
  set_restore_bw_limit(p, 1000);
  set_restore_ssl_insecure(p, true);
  set_restore_kw_ssl_insecure(p, true);
  set_restore_meta_retry_info(p, 1, 2, 1.5f, 3, 4);
  set_restore_data_retry_info(p, 5, 6, 2.5f, 7, 8);
  set_allow_without_proxy_rd(p);
  add_restore_proxy(p, "http", "127.0.0.1:3128", "proxy-user", "proxy-password", true);
  EXPECT_EQ(v.file_weight_factor, 5);
  EXPECT_EQ(v.io_threads, 4u);
  EXPECT_EQ(v.blocking_threads, 6u);
  EXPECT_EQ(v.data_retry_info.max_interval, 6u);
  EXPECT_TRUE(v.ssl_insecure && v.kw_ssl_insecure);
  EXPECT_TRUE(v.validate());
  set_restore_buffer_alignment(p, 6);
  auto bad = v.validate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid Read params. Error : Buffer Alignment should be multiple of 2");

  // No secret in the debug form.
  std::string d = v.debug();
  for (const char* secret : {"refresh-secret", "proxy-user", "proxy-password"}) EXPECT_EQ(d.find(secret), std::string::npos) << secret;
  EXPECT_THAT(d, HasSubstr("sid: 7"));
  free_read_params(p);
  free_read_params(nullptr);
}

TEST(ReadParamsRules, UnknownWorkloadOrBadTextGivesNull) {
  EXPECT_EQ(read_params("nope"), nullptr);
  EXPECT_EQ(read_params("FS"), nullptr);  // names match exactly
  EXPECT_EQ(new_read_params("https://h", 1, 2, "s\xff", new_session("a", "b"), "t", 3, "fs"), nullptr);
}

TEST_F(ReadExports, NewReadWorksOnItsOwnCopyOfTheRecord) {
  engtest::RecordingHandler h;
  ReadParams* params = read_params();
  std::mutex mu;
  std::vector<uint64_t> limits;
  for (int i = 0; i < 2; ++i)
    h.answer("NewRead", [&](IpcCmd& c) -> HandlerResult {
      std::lock_guard lk(mu);
      limits.push_back(std::get<cmd::NewRead>(c).params->v.mem_limit);
      return infra::unexpected(Error::unknown("answered by the test"));
    });
  set_restore_mem_limit(params, 100);
  EXPECT_EQ(new_read(1, d_, params), 0);
  set_restore_mem_limit(params, 200);  // reaches only the second session
  EXPECT_EQ(new_read(2, d_, params), 0);
  free_read_params(params);  // the commands keep their copies
  for (int i = 0; i < 2; ++i) free_err_info(next().err_ptr);
  EXPECT_THAT(limits, ::testing::UnorderedElementsAre(100u, 200u));
}

TEST_F(ReadExports, NewReadRefusedByItsHandlerAnswersOnce) {
  ReadParams* params = read_params();
  set_restore_buffer_alignment(params, 6);  // refused before any connection
  EXPECT_EQ(new_read(5, d_, params), 0);
  Value v = next();
  EXPECT_EQ(v.reqid, 5u);
  EXPECT_EQ(v.read_ptr, nullptr);
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_THAT(text_of(v.err_ptr->msg), HasSubstr("Buffer Alignment should be multiple of 2"));
  free_err_info(v.err_ptr);
  uint64_t len = 9;
  ASSERT_EQ(ipc_channel_len(d_, &len), 0);
  EXPECT_EQ(len, 0u);
  set_restore_io_threads(params, 2);  // the record stays usable
  free_read_params(params);
}

// The session a command opens connects with the command's copy of the record:
// a proxy token request made through that copy must reach the handler the
// caller took from its own record, even once the caller released it.
TEST_F(ReadExports, TokenRequestThroughTheCommandsCopyReachesTheCallersHandler) {
  struct Case {
    const char* cmd;
    // Builds a record, takes its token handler and queues the new session.
    std::function<ProxyAuthHandler*(Dispatcher*, uint64_t, std::function<void()>&)> open;
    // The command's copy of the record's proxy settings.
    std::function<const syncer::Proxy&(IpcCmd&)> proxy;
  };
  const Case cases[] = {
      {"NewRead",
       [](Dispatcher* d, uint64_t r, std::function<void()>& release) {
         ReadParams* p = read_params();
         auto* h = set_token_auth_supported_rd(p);
         EXPECT_EQ(new_read(r, d, p), 0);
         release = [p] { free_read_params(p); };
         return h;
       },
       [](IpcCmd& c) -> const syncer::Proxy& { return std::get<cmd::NewRead>(c).params->v.proxy; }},
      {"NewExpunge",
       [](Dispatcher* d, uint64_t r, std::function<void()>& release) {
         auto* p = new_expunge_params("https://h", 1, 2, "snap", new_session("sid", "tok"), "t", 9, "fs");
         auto* h = set_token_auth_supported_exp(p);
         EXPECT_EQ(new_expunge(r, d, p, get_nohcache()), 0);
         release = [p] { free_expunge_params(p); };
         return h;
       },
       [](IpcCmd& c) -> const syncer::Proxy& {
         return std::get<cmd::NewExpunge>(c).expunge_params->v.proxy;
       }},
      {"NewNetworkCheck",
       [](Dispatcher* d, uint64_t r, std::function<void()>& release) {
         auto* p = new_network_check_params("https://h", 4);
         auto* h = network_check_set_token_auth_supported(p);
         EXPECT_EQ(new_network_check(r, d, p), 0);
         release = [p] { free_network_check_params(p); };
         return h;
       },
       [](IpcCmd& c) -> const syncer::Proxy& { return std::get<cmd::NewNetworkCheck>(c).params->v.proxy; }},
  };
  uint64_t reqid = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    engtest::RecordingHandler h;
    std::optional<qnproxy::TokenSender> copy_sender;
    h.answer(c.cmd, [&](IpcCmd& cmd) -> HandlerResult {
      const auto& sender = c.proxy(cmd).token_auth_sender();
      if (sender) copy_sender = *sender;  // what the session would keep for its connections
      return infra::unexpected(Error::unknown("answered by the test"));
    });
    std::function<void()> release;
    ProxyAuthHandler* handler = c.open(d_, ++reqid, release);
    free_err_info(next().err_ptr);
    release();  // the caller's record goes; the command's copy keeps its share
    ASSERT_TRUE(copy_sender);
    auto [tok, reply] = qnproxy::ProxyAuthToken::make(qnproxy::Tokentype::krb_negotiate(), "proxy:8080");
    ASSERT_TRUE(copy_sender->try_send(std::move(tok)));

    get_auth_token(++reqid, d_, handler);
    Value v = next();
    EXPECT_EQ(v.reqid, reqid);
    ASSERT_NE(v.proxy_auth_token, nullptr);
    EXPECT_EQ(text_of(v.proxy_auth_token->address), "proxy:8080");
    EXPECT_EQ(text_of(v.proxy_auth_token->tokentype), "KRBNegotiate");
    set_auth_token(++reqid, d_, handler, v.proxy_auth_token, "", "krb-answer", "gss");
    Value set = next();
    EXPECT_EQ(set.err_ptr, nullptr);
    auto got = reply.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->response_token, "krb-answer");
    copy_sender.reset();
    free_proxy_auth_handler(handler);
  }
}

// Eight callers pull objects and blocks through one restore object handle while
// a ninth thread drains the answers and gives each object, block and buffer back
// through its release call; TSan watches the shares and the records.
TEST_F(ReadExports, ManyPullersOnOneRestoreHandleWhileAnswersAreReleased) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> live_objects{0}, freed_blocks{0}, checkpoints{0}, dones{0};
  struct CountedObj : FakeObj {
    explicit CountedObj(std::atomic<int>& n) : n_(n) { ++n_; }
    ~CountedObj() override { --n_; }
    std::atomic<int>& n_;
  };
  seam::install([&](IpcCmd& c) -> std::optional<HandlerResult> {
    if (std::holds_alternative<cmd::NextObject>(c)) {
      rsp::ObjectView o;
      o.obj = std::make_shared<CountedObj>(live_objects);
      o.path = "/restore/obj";
      return IpcCmdRsp{rsp::NextObject{std::move(o)}};
    }
    if (std::holds_alternative<cmd::NextBlock>(c)) {
      rsp::BlockView b;
      b.offset = 4096;
      b.len = 16;
      b.path = "/restore/obj";
      b.block_type = "Data";
      b.data = Owned<Buffer>(alloc_buf(16), free_buffer);
      return IpcCmdRsp{rsp::NextBlock{std::move(b)}};
    }
    if (auto* f = std::get_if<cmd::FreeBlockMem>(&c)) {
      EXPECT_EQ(f->buf->len, 16u);
      ++freed_blocks;
      return IpcCmdRsp{rsp::FreeBlockMem{}};
    }
    if (std::holds_alternative<cmd::CheckpointBlock>(c)) {
      ++checkpoints;
      return IpcCmdRsp{rsp::CheckpointBlock{}};
    }
    if (std::holds_alternative<cmd::DoneObject>(c)) {
      ++dones;
      return IpcCmdRsp{rsp::DoneObject{}};
    }
    return std::nullopt;
  });
  // Each object pull is answered, then its done; each block pull, then its free and its checkpoint.
  constexpr int kAnswers = kThreads * kRounds * (2 + 3);
  std::thread releaser([&] {
    uint64_t reqid = 1'000'000;
    for (int n = 0; n < kAnswers; ++n) {
      Value v = next();
      EXPECT_EQ(v.err_ptr, nullptr);
      if (v.obj_ptr) {
        done_object(++reqid, d_, v.obj_ptr, v.oinfo_ptr, false);
      } else if (v.binfo_ptr) {
        std::string type = text_of(v.binfo_ptr->block_type);
        free_block_mem(++reqid, d_, v.buf, v.binfo_ptr->len, v.binfo_ptr->offset, type.c_str(), obj_);
        checkpoint_block(++reqid, d_, v.binfo_ptr, obj_, false);
      }
    }
  });
  std::vector<std::thread> pullers;
  for (int t = 0; t < kThreads; ++t) {
    pullers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        uint64_t base = (uint64_t(t) * kRounds + i) * 2;
        get_next_obj(base, d_, obj_);
        get_next_block(base + 1, d_, obj_);
      }
    });
  }
  for (auto& t : pullers) t.join();
  releaser.join();
  seam::install(nullptr);
  constexpr int kEach = kThreads * kRounds;
  EXPECT_EQ(dones, kEach);
  EXPECT_EQ(freed_blocks, kEach);
  EXPECT_EQ(checkpoints, kEach);
  EXPECT_EQ(live_objects, 0);  // every object handed out came back exactly once
  EXPECT_EQ(object_.use_count(), 2);  // the fixture's and its handle's, nothing left behind
}

TEST(NetworkCheckParamsRules, TargetStoreTypesMatchExactly) {
  using T = syncer::network_check::TargetStoreType;
  const std::pair<const char*, std::optional<T>> rows[] = {
      {"aws_s3", T::AwsS3}, {"azure_blob", T::AzureBlob}, {"data_block_svc", T::DataBlockSvc},
      {"tarn_hold", T::Tarnhold}, {"AWS_S3", std::nullopt}, {" aws_s3", std::nullopt}, {"", std::nullopt}};
  for (const auto& [name, want] : rows) {
    SCOPED_TRACE(name);
    auto got = syncer::network_check::target_store_type_from_str(name);
    if (want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().errcode(), 100035);
      EXPECT_EQ(got.error().to_string(), std::string("UnexpectedInput Error: unknown target store type: ") + name);
    }
  }
}

TEST(ExpungeAndNetworkCheckParams, DefaultsTimeoutsAndNoSecretInDebug) {
  auto* e = new_expunge_params("https://h", 1, 2, "snap", new_session("sid", "exp-secret"), "t", 9, "fs");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->v.blocking_threads, 3u);
  EXPECT_EQ(e->v.quennar_host, "https://h");
  set_expunge_network_timeouts(e, 1, 2, 3);
  EXPECT_EQ(e->v.connect_timeout, 1u);
  EXPECT_EQ(e->v.meta_timeout, 2u);
  EXPECT_EQ(e->v.data_timeout, 3u);
  set_expunge_io_threads(e, 2);
  set_expunge_cpu_threads(e, 3);
  set_expunge_blocking_threads(e, 4);
  set_expunge_bw_limit(e, 5);
  set_expunge_mem_limit(e, 6);
  set_expunge_ssl_insecure(e, true);
  set_expunge_kwssl_insecure(e, true);
  set_expunge_meta_retry_info(e, 1, 2, 1.0f, 3, 4);
  set_expunge_data_retry_info(e, 1, 2, 1.0f, 3, 4);
  set_allow_without_proxy_exp(e);
  add_expunge_proxy(e, "http", "a:1", "exp-user", "exp-pass", true);
  free_proxy_auth_handler(set_token_auth_supported_exp(e));
  for (const char* secret : {"exp-secret", "exp-user", "exp-pass"})
    EXPECT_EQ(e->v.debug().find(secret), std::string::npos) << secret;
  free_expunge_params(e);
  free_expunge_params(nullptr);
  EXPECT_EQ(new_expunge_params("https://h", 1, 2, "s", new_session("a", "b"), "t", 9, "Fs"), nullptr);

  auto* n = new_network_check_params("https://h", 4);
  network_check_set_network_timeouts(n, 1, 2, 3);
  EXPECT_EQ(n->v.meta_timeout, 2u);
  network_check_set_ssl_insecure(n, true, false);
  EXPECT_TRUE(n->v.ssl_insecure);
  EXPECT_FALSE(n->v.kw_ssl_insecure);
  network_check_set_retry_info(n, 1, 2, 1.0f, 3, 4);
  network_check_set_allow_without_proxy(n);
  network_check_add_proxy(n, "http", "a:1", "nc-user", "nc-pass", false);
  free_proxy_auth_handler(network_check_set_token_auth_supported(n));
  network_check_set_nwfilter_params(n, texts({"en1"}), texts({}), true, 5);
  EXPECT_TRUE(n->v.nwfilter_params);
  network_check_add_target_store_url(n, "https://s3", "aws_s3");
  ASSERT_EQ(n->v.target_store_urls.size(), 1u);
  for (const char* secret : {"nc-user", "nc-pass"}) EXPECT_EQ(n->v.debug().find(secret), std::string::npos) << secret;
  free_network_check_params(n);
  free_network_check_params(nullptr);
}

TEST_F(ReadExports, ExpungeAndNetworkCheckSessionsAndCommands) {
  // Each new session answers exactly once: the expunge finds no service at its address and
  // gives up after one attempt; the check opens (it connects only when asked to check).
  auto* e = new_expunge_params("https://127.0.0.1:1", 1, 2, "snap", new_session("sid", "tok"), "t", 9, "fs");
  set_expunge_meta_retry_info(e, 1, 1, 1.0f, 1, 0);
  EXPECT_EQ(new_expunge(1, d_, e, get_nohcache()), 0);
  auto* n = new_network_check_params("https://h", 4);
  EXPECT_EQ(new_network_check(2, d_, n), 0);
  for (int i = 0; i < 2; ++i) {
    Value v = next();
    if (v.reqid == 1) {
      ASSERT_NE(v.err_ptr, nullptr);
      EXPECT_FALSE(text_of(v.err_ptr->msg).empty());
      free_err_info(v.err_ptr);
    } else {
      EXPECT_EQ(v.reqid, 2u);
      ASSERT_EQ(v.err_ptr, nullptr) << text_of(v.err_ptr->msg);
      ASSERT_NE(v.network_check_ptr, nullptr);
      close_network_check(v.network_check_ptr);
    }
  }
  uint64_t len = 9;
  ASSERT_EQ(ipc_channel_len(d_, &len), 0);
  EXPECT_EQ(len, 0u);
  set_expunge_io_threads(e, 2);  // the records stay usable
  free_expunge_params(e);

  // An unknown store type rejects the record at the new session.
  network_check_add_target_store_url(n, "https://x", "S3");
  EXPECT_EQ(new_network_check(3, d_, n), 0);
  Value v = next();
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_EQ(v.err_ptr->code, 100035);
  EXPECT_THAT(text_of(v.err_ptr->msg), HasSubstr("unknown target store type: S3"));
  free_err_info(v.err_ptr);
  free_network_check_params(n);

  engtest::RecordingHandler h;
  auto* x = new Expunge{nullptr};
  auto* nc = new NetworkCheck{nullptr};
  std::string seen_state, seen_path;
  h.answer("Expunge", [&](IpcCmd& c) -> HandlerResult {
    seen_path = std::get<cmd::Expunge>(c).path.bytes;
    return IpcCmdRsp{rsp::Expunge{}};
  });
  h.answer("EndExpungeSession", [&](IpcCmd& c) -> HandlerResult {
    seen_state = std::to_string(std::get<cmd::EndExpungeSession>(c).state);
    return IpcCmdRsp{rsp::EndExpungeSession{}};
  });
  expunge(4, d_, x, "snap", "/gone\xff");
  end_expunge_session(5, d_, x, 0x102);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(next().err_ptr, nullptr);
  EXPECT_EQ(seen_path, "/gone\xff");
  EXPECT_EQ(seen_state, "2");  // the low byte
  network_check_meta(6, d_, nc);
  network_check_data(7, d_, nc);
  for (int i = 0; i < 2; ++i) free_err_info(next().err_ptr);
  close_expunge(x);
  close_network_check(nc);
  free_connectivity_info(nullptr);
  free_target_store_results(TargetStoreConnectivityInfoVec{{nullptr, 0, 0}});
}

TEST(ReadExportsDeath, NullPointersStopTheProcessInCheckOrder) {
  Dispatcher* d = reinterpret_cast<Dispatcher*>(0x10);
  Read* rd = reinterpret_cast<Read*>(0x20);
  Restore* rst = reinterpret_cast<Restore*>(0x30);
  ObjCtx* o = reinterpret_cast<ObjCtx*>(0x40);
  ComponentCtx* cc = reinterpret_cast<ComponentCtx*>(0x50);
  BlockInfo* bi = reinterpret_cast<BlockInfo*>(0x60);
  Buffer e{nullptr, 0, 0, 1};
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"disp_ptr", [&] { read_fetch(1, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0); }},
      {"rd_ptr", [&] { read_fetch(1, d, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0); }},
      {"c_snapshot_id", [&] { read_fetch(1, d, rd, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0); }},
      {"c_path", [&] { read_fetch(1, d, rd, "s", nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0); }},
      {"c_cookie", [&] { read_fetch(1, d, rd, "s", "/p", nullptr, 0, nullptr, 0, 0, 0, nullptr, 0); }},
      {"c_diff_fetch_base_snapshot_id", [&] { read_fetch(1, d, rd, "s", "/p", "c", 0, nullptr, 0, 0, 0, nullptr, 0); }},
      {"rd_ptr", [&] { read_fetch_download_info(1, d, nullptr, nullptr); }},
      {"r_ptr", [&] { read_dir(1, d, nullptr, nullptr, 0, nullptr); }},
      {"rd_ptr", [&] { multi_snapshots_fetch(1, d, nullptr, nullptr, nullptr, 0, 0, 0, nullptr); }},
      {"rd_ptr", [&] { multi_snapshots_fetch_v2(1, d, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, 0, 0, nullptr, nullptr); }},
      {"rd_ptr", [&] { ranged_snapshot_fetch(1, d, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr); }},
      {"r_ptr", [&] { lookup(1, d, nullptr, nullptr, nullptr); }},
      {"r_ptr", [&] { multi_snapshots_lookup(1, d, nullptr, nullptr, nullptr, nullptr); }},
      {"r_ptr", [&] { fetch_chunks(1, d, nullptr, nullptr, nullptr); }},
      {"snapshot_id", [&] { read_fetch_qn_objects(1, d, rd, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, 0, 0); }},
      {"path", [&] { read_fetch_qn_objects_v2(1, d, rd, "s", nullptr, nullptr, 0, 0, nullptr, 0, 0, 0, 0); }},
      {"cookie", [&] { read_fetch_qn_objects_with_attrs(1, d, rd, "s", "/p", nullptr, 0, 0, nullptr, 0); }},
      {"r_ptr", [&] { read_blocks(1, d, nullptr, nullptr); }},
      {"rst_ptr", [&] { end_read_session(1, d, nullptr, 0); }},
      {"rd_ptr", [&] { rd_set_file_limit(1, d, nullptr, 0); }},
      {"rd_ptr", [&] { get_read_stats(nullptr); }},
      {"rstats", [&] { free_read_stats(nullptr); }},
      {"rd_ptr", [&] { rd_get_cache_status(nullptr); }},
      {"quennar_url", [&] { new_read_params(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"session_ptr", [&] { new_read_params("u", 0, 0, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"tenant_id", [&] { new_read_params("u", 0, 0, nullptr, reinterpret_cast<Session*>(0x70), nullptr, 0, nullptr); }},
      {"snapshot_id", [&] { new_read_params("u", 0, 0, nullptr, reinterpret_cast<Session*>(0x70), "t", 0, nullptr); }},
      {"workload_type", [&] { new_read_params("u", 0, 0, "s", reinterpret_cast<Session*>(0x70), "t", 0, nullptr); }},
      {"ptr", [&] { set_restore_io_threads(nullptr, 0); }},
      {"pwd", [&] { add_restore_proxy(reinterpret_cast<ReadParams*>(0x70), "h", "a", "u", nullptr, false); }},
      {"disp_ptr", [&] { new_read(1, nullptr, nullptr); }},
      {"hc_ptr", [&] { new_expunge(1, d, reinterpret_cast<ExpungeParams*>(0x70), nullptr); }},
      {"snapshot_id_str", [&] { expunge(1, d, reinterpret_cast<Expunge*>(0x70), nullptr, nullptr); }},
      {"path_ptr", [&] { expunge(1, d, reinterpret_cast<Expunge*>(0x70), "s", nullptr); }},
      {"e_ptr", [&] { end_expunge_session(1, d, nullptr, 0); }},
      {"quennar_url", [&] { new_network_check_params(nullptr, 0); }},
      {"params_ptr", [&] { new_network_check(1, d, nullptr); }},
      {"util_ptr", [&] { network_check_meta(1, d, nullptr); }},
      {"util_ptr", [&] { network_check_data(1, d, nullptr); }},
      {"params_ptr", [&] { new_read(1, d, nullptr); }},
      {"checkpoint_path", [&] { new_restore_params(nullptr, 0); }},
      {"ptr", [&] { set_diff_base_snapshot_id(nullptr, nullptr); }},
      {"diff_base_snapshot_id", [&] { set_diff_base_snapshot_id(reinterpret_cast<RestoreParams*>(0x70), nullptr); }},
      {"ptr", [&] { set_checkpoint_mode(nullptr, 0); }},
      {"names_ptr", [&] { set_restore_include_containers(reinterpret_cast<RestoreParams*>(0x70), nullptr); }},
      {"disp_ptr", [&] { init_restore(1, nullptr, nullptr, nullptr); }},
      {"rd_ptr", [&] { init_restore(1, d, nullptr, nullptr); }},
      {"rst_ptr", [&] { start_restore(1, d, nullptr, nullptr, nullptr, nullptr); }},
      {"obj_ptr", [&] { get_next_obj(1, d, nullptr); }},
      {"obj_ptr", [&] { get_next_attr(1, d, nullptr); }},
      {"obj_ptr", [&] { get_next_block(1, d, nullptr); }},
      {"obj_ptr", [&] { get_next_component(1, d, nullptr); }},
      {"comp_ptr", [&] { get_next_component_block(1, d, nullptr); }},
      {"comp_ptr", [&] { get_next_component_attr(1, d, nullptr); }},
      {"block_type", [&] { free_block_mem(1, d, e, 0, 0, nullptr, nullptr); }},
      {"obj_ptr", [&] { free_block_mem(1, d, e, 0, 0, "t", nullptr); }},
      {"comp_ptr", [&] { free_component_block_mem(1, d, e, 0, 0, "t", nullptr); }},
      {"binfo_ptr", [&] { checkpoint_block(1, d, nullptr, nullptr, false); }},
      {"obj_ptr", [&] { checkpoint_block(1, d, bi, nullptr, false); }},
      {"comp_ptr", [&] { checkpoint_component_block(1, d, bi, nullptr, false); }},
      {"oinfo_ptr", [&] { done_object(1, d, nullptr, nullptr, false); }},
      {"obj_ptr", [&] { done_object(1, d, nullptr, reinterpret_cast<ObjectInfo*>(0x80), false); }},
      {"obj_ptr", [&] { folder_init_done(1, d, nullptr); }},
      {"rst_ptr", [&] { get_restore_checkpoint_file_name(1, d, nullptr); }},
      {"rst_ptr", [&] { close_restore(1, d, nullptr); }},
      {"attr_info", [&] { done_attribute(nullptr); }},
      {"rd_ptr", [&] { init_cache(1, d, nullptr, nullptr); }},
      {"cr_ptr", [&] { read_file(1, d, nullptr, nullptr, 0, 0, nullptr); }},
      {"cr_ptr", [&] { multi_snapshots_read_file(1, d, nullptr, nullptr, nullptr, 0, 0, nullptr); }},
      {"cr_ptr", [&] { cached_lookup(1, d, nullptr, nullptr); }},
      {"cr_ptr", [&] { cached_multi_snapshots_lookup(1, d, nullptr, nullptr, nullptr); }},
      {"cr_ptr", [&] { get_cached_read_stats(1, d, nullptr); }},
      {"cr_ptr", [&] { close_cached_read(1, nullptr, nullptr); }},  // names the handle before the dispatcher
      {"stats_ptr", [&] { free_cached_read_stats(nullptr); }},
      {"disp_ptr", [&] { close_cached_read(1, nullptr, reinterpret_cast<CachedRead*>(0x90)); }},
  };
  (void)rst;
  (void)o;
  (void)cc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.call(), std::string("assertion failed: !") + c.name + "\\.is_null\\(\\)");
  }
}

}  // namespace
