// Every record family answered through the test seam, so that it passes the
// dispatcher and Value::map as a real answer would, and comes back through its
// release call. Also: commands the seam does not take still reach their handlers.

#include <velmar.h>

#include <gtest/gtest.h>

#include "attr_records.h"
#include "block_records.h"
#include "dispatcher.h"
#include "engtest/recording_handler.h"
#include "list_records.h"

namespace {

using namespace syncer_ipc;
using namespace qnspec::restore_spec;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

Value ask(Dispatcher* d, uint64_t reqid, IpcCmd cmd) {
  d->d->submit({reqid, std::move(cmd)});
  Value v{};
  EXPECT_EQ(get_response(d, &v), 0);
  EXPECT_EQ(v.reqid, reqid);
  return v;
}

ListObjectsResponse one_item_page() {
  ListObjectsResponse r;
  r.next_cookie = "c";
  ListResponseItem i;
  i.path = "/x";
  i.stat.sync_method = "File1M";
  ListAttrsResponse a;
  a.attr_id = "a";
  a.attr_buf = std::vector<uint8_t>{'1'};
  i.attrs = std::vector<ListAttrsResponse>{a};
  r.paths = {i};
  return r;
}

TEST(Seam, RecordFamiliesPassValueMapAndTheirReleaseCalls) {
  engtest::RecordingHandler h;
  Dispatcher* d = nullptr;
  ASSERT_EQ(new_dispatcher(2, 2, 10, &d, 1, "read"), 0);

  h.answer("ReadFetchQnObjects", [](IpcCmd&) {
    return HandlerResult(IpcCmdRsp{rsp::FetchQnObjects{Owned<QnObjVec>(types::from_list_rp_with_small_attrs(one_item_page()),
                                                                       types::qn_obj_vec_free)}});
  });
  auto v1 = ask(d, 1, cmd::ReadFetchQnObjects{});
  ASSERT_EQ(v1.qn_obj_vec_ptr.elements.len, 1u);
  EXPECT_EQ(text_of(v1.qn_obj_vec_ptr.elements.ptr[0].path), "/x");
  read_free_qn_objects(v1.qn_obj_vec_ptr);

  h.answer("ReadFetch", [](IpcCmd&) {
    return HandlerResult(IpcCmdRsp{rsp::ReadFetch{Owned<FetchRsp>(types::fetch_rsp_from(one_item_page()), types::fetch_rsp_free)}});
  });
  auto v2 = ask(d, 2, cmd::ReadFetch{});
  ASSERT_EQ(v2.fetch_rsp.paths.len, 1u);
  EXPECT_EQ(text_of(v2.fetch_rsp.paths.ptr[0].attrs.ptr[0].attr_id), "a");
  free_read_fetch_rsp(v2.fetch_rsp);

  h.answer("FetchChunks", [](IpcCmd&) {
    ListChunksResponseV3 r;
    ListChunksResponseItemV3 item;
    item.path = "/y";
    item.snapshot_id = "s";
    item.success = true;
    item.last = true;
    r.paths.push_back(std::move(item));
    return HandlerResult(IpcCmdRsp{rsp::FetchChunks{
        Owned<QnObjFetchChunksRsp>(types::from_list_chunk_rsp(std::move(r)), types::fetch_chunks_rsp_free)}});
  });
  auto v3 = ask(d, 3, cmd::FetchChunks{});
  ASSERT_EQ(v3.qn_obj_fetch_chunks_ptr.paths.len, 1u);
  free_qn_fetch_chunks_objects(v3.qn_obj_fetch_chunks_ptr);

  h.answer("ReadBlocks", [](IpcCmd&) {
    return HandlerResult(IpcCmdRsp{rsp::ReadBlocks{Owned<BlockTypeInfoVec>(
        types::block_type_info_from_hashmap({{"b", "Zero"}}), types::block_type_info_free)}});
  });
  auto v4 = ask(d, 4, cmd::ReadBlocks{});
  ASSERT_NE(v4.block_type_info_vec_ptr.blocks.ptr, nullptr);
  free_block_type_info_ptr(v4.block_type_info_vec_ptr);

  h.answer("RestoreEstimate", [](IpcCmd&) {
    return HandlerResult(IpcCmdRsp{rsp::RestoreEstimate{
        Owned<EstimateStatsObj>(types::estimate_from({{{1, 2, 3}}, 5, 1, 0}), types::estimate_free)}});
  });
  auto v5 = ask(d, 5, cmd::RestoreEstimate{});
  EXPECT_EQ(v5.est_ptr.size, 5u);
  free_rst_est_stat_obj(v5.est_ptr);

  // A multi-snapshot page with a path error answers 100029 and hands nothing out.
  h.answer("MSFetch", [](IpcCmd&) -> HandlerResult {
    ListMultiSnapshotsResponse r;
    ListSingleQnObjResponseItem p;
    p.path = "/bad";
    p.error = ErrorInfo{"E", "m", false, std::nullopt};
    r.paths = std::vector<ListSingleQnObjResponseItem>{p};
    auto m = types::from_multi_snap_fetch(std::move(r));
    if (!m) return infra::unexpected(m.error());
    return IpcCmdRsp{rsp::MSFetch{Owned<MultiSnapShotObjVec>(*m, types::multi_snap_free)}};
  });
  auto v6 = ask(d, 6, cmd::MSFetch{});
  ASSERT_NE(v6.err_ptr, nullptr);
  EXPECT_EQ(v6.err_ptr->code, 100029);
  free_err_info(v6.err_ptr);

  // Not taken by the seam: the real (not yet available) handler answers.
  auto v7 = ask(d, 7, cmd::GetAccessToken{});
  ASSERT_NE(v7.err_ptr, nullptr);
  free_err_info(v7.err_ptr);

  auto seen = h.seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].rfind("Cmd=IpcCmd::ReadFetchQnObjects", 0), 0u) << seen[0];

  shutdown_dispatcher(d);
  for (;;) {
    Value v{};
    get_response(d, &v);
    if (v.reqid == 0) break;
  }
  close_dispatcher(d);
}

}  // namespace
