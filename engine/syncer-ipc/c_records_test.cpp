#include "c_records.h"

#include <gtest/gtest.h>

#include <cstring>

using syncer::error::Error;
using syncer::error::ErrorKind;
using namespace syncer_ipc;

namespace {

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

}  // namespace

TEST(ErrInfo, DebugTextCodeAndHint) {
  Error e(ErrorKind::Tag::JobAborted);
  ErrInfo a = csyncer::types::err_info_from(e);
  EXPECT_EQ(a.code, 100033);
  EXPECT_EQ(text_of(a.msg), "Error { kind: Job Aborted!, abort_hint: false }");
  EXPECT_EQ(a.msg.alignment, 1u);
  EXPECT_FALSE(a.abort_hint);
  csyncer::buffer_free(a.msg);

  e.set_abort_hint();
  ErrInfo* b = csyncer::types::new_err_info(e);
  EXPECT_EQ(text_of(b->msg), "Error { kind: Job Aborted!, abort_hint: true }");
  EXPECT_TRUE(b->abort_hint);
  csyncer::types::free_err_info(b);
  csyncer::types::free_err_info(nullptr);
}

TEST(ErrObj, PrintedTextTwiceOrEmpty) {
  ErrObj none = csyncer::err_obj_from_error(std::nullopt);
  EXPECT_EQ(none.err_code.ptr, nullptr);
  EXPECT_EQ(none.err_msg.alignment, 1u);
  ErrObj some = csyncer::err_obj_from_error(Error::unknown("x"));
  EXPECT_EQ(text_of(some.err_code), "Unknown error x");
  EXPECT_EQ(text_of(some.err_msg), "Unknown error x");
  csyncer::err_obj_free(some);
}

TEST(ValueMap, ErrorSetsReqidAndErrPtrOnly) {
  Value v{};
  csyncer::map_value(IpcResponse{rsp::Error{Error::unknown("boom")}, 42}, v);
  EXPECT_EQ(v.reqid, 42u);
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_EQ(v.err_ptr->code, 100001);
  EXPECT_EQ(text_of(v.err_ptr->msg), "Error { kind: Unknown error boom, abort_hint: false }");
  EXPECT_FALSE(v.dispatcher_shutdown);
  csyncer::types::free_err_info(v.err_ptr);
}

TEST(ValueMap, ShutdownMarkLeavesOtherFieldsAlone) {
  Value v{};
  v.updated_cksumbuf_len = 77;
  v.reqid = 9;
  csyncer::map_value(IpcResponse{rsp::DispatcherShutdown{}, 0}, v);
  EXPECT_EQ(v.reqid, 0u);
  EXPECT_TRUE(v.dispatcher_shutdown);
  EXPECT_EQ(v.updated_cksumbuf_len, 77u);
}

TEST(ValueMap, EmptyTextGivesEmptyBuffer) {
  Value v{};
  csyncer::map_value(IpcResponse{rsp::GetAccessToken{""}, 3}, v);
  EXPECT_EQ(v.buf.ptr, nullptr);
  EXPECT_EQ(v.buf.len, 0u);
  EXPECT_EQ(v.buf.cap, 0u);
  EXPECT_EQ(v.buf.alignment, 1u);
}

TEST(ValueMap, NetworkCheckResults) {
  Value v{};
  csyncer::map_value(IpcResponse{rsp::NetworkCheckData{}, 1}, v);
  EXPECT_EQ(v.target_store_results.items.ptr, nullptr);
  EXPECT_EQ(v.target_store_results.items.len, 0u);

  Value w{};
  rsp::NetworkCheckData d;
  d.targets.push_back({"https://a", "aws_s3", std::nullopt});
  d.targets.push_back({"https://b", "tarn_hold", Error::unknown("down")});
  csyncer::map_value(IpcResponse{std::move(d), 2}, w);
  ASSERT_EQ(w.target_store_results.items.len, 2u);
  auto* items = w.target_store_results.items.ptr;
  EXPECT_EQ(text_of(items[0].store_type), "aws_s3");
  EXPECT_EQ(items[0].err, nullptr);
  ASSERT_NE(items[1].err, nullptr);
  EXPECT_EQ(items[1].err->code, 100001);
  for (uint64_t i = 0; i < w.target_store_results.items.len; ++i) {
    csyncer::buffer_free(items[i].url);
    csyncer::buffer_free(items[i].store_type);
    csyncer::types::free_err_info(items[i].err);
  }
  std::free(items);

  Value m{};
  csyncer::map_value(IpcResponse{rsp::NetworkCheckMeta{}, 3}, m);
  ASSERT_NE(m.connectivity_ptr, nullptr);
  EXPECT_EQ(m.connectivity_ptr->err, nullptr);
  delete m.connectivity_ptr;
}

TEST(ValueMap, OwnedRecordsAreReleasedWhenNotDelivered) {
  static int freed = 0;
  freed = 0;
  {
    rsp::AllocMem a{Owned<Buffer>(csyncer::buffer_from_bytes("abc"), [](Buffer b) {
      ++freed;
      csyncer::buffer_free(b);
    })};
  }
  EXPECT_EQ(freed, 1);
  Value v{};
  csyncer::map_value(IpcResponse{rsp::AllocMem{Owned<Buffer>(csyncer::buffer_from_bytes("abc"),
                                                             [](Buffer b) {
                                                               ++freed;
                                                               csyncer::buffer_free(b);
                                                             })},
                                 5},
                     v);
  EXPECT_EQ(freed, 1) << "a delivered buffer belongs to the caller";
  EXPECT_EQ(text_of(v.buf), "abc");
  csyncer::buffer_free(v.buf);
}
