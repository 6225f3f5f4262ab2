// Download-information, chunk-fetch and block-type records and their release calls.

#include <velmar.h>

#include <gtest/gtest.h>

#include "block_records.h"
#include "infra/test_util.h"

namespace syncer_ipc::types {
namespace {

using namespace qnspec::restore_spec;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}
bool is_empty(const Buffer& b) { return b.ptr == nullptr && b.len == 0 && b.cap == 0 && b.alignment == 1; }

qnspec::restore_spec::BlockInfo block(std::string id, bool with_checksum, bool with_error) {
  qnspec::restore_spec::BlockInfo b;
  b.block_id = std::move(id);
  b.checksum_algo = "SHA-1";
  b.compression_algo = "zstd";
  b.download_id = "d1";
  if (with_checksum) b.checksum = std::vector<uint8_t>{1, 2, 3};
  if (with_error) b.error = ErrorInfo{"BlockMissing", "gone", false, std::nullopt};
  b.block_offset = 8;
  b.block_size = 4096;
  return b;
}

TEST(BlockRecords, DownloadInformation) {
  auto empty = fetch_download_info_rsp_from({});
  EXPECT_EQ(empty.block_info_map.ptr, nullptr);
  EXPECT_EQ(empty.download_info_map.ptr, nullptr);
  free_read_fetch_download_info_rsp(empty);

  DownloadInfoResponse rsp;
  rsp.block_info_response["b1"] = block("b1", false, true);
  rsp.block_info_response["b2"] = block("b2", true, false);
  DownloadInfo plain;
  plain.download_type = "Block";
  plain.url = qnspec::SecretString("https://s3/x");
  plain.url_type = "S3";
  DownloadInfo with_header = plain;
  with_header.header = std::map<std::string, qnspec::SecretString>{{"x-h", qnspec::SecretString("hv")}};
  rsp.download_info["d1"] = plain;
  rsp.download_info["d2"] = with_header;
  auto r = fetch_download_info_rsp_from(std::move(rsp));
  // The lists follow the answer's maps, whose order is unspecified: find by id.
  auto block_at = [&](std::string_view id) -> const BlockInfoMapObj& {
    for (uint64_t i = 0; i < r.block_info_map.len; ++i)
      if (text_of(r.block_info_map.ptr[i].block_id) == id) return r.block_info_map.ptr[i];
    ADD_FAILURE() << "no block " << id;
    return r.block_info_map.ptr[0];
  };
  auto download_at = [&](std::string_view id) -> const DownloadInfoMapObj& {
    for (uint64_t i = 0; i < r.download_info_map.len; ++i)
      if (text_of(r.download_info_map.ptr[i].download_id) == id) return r.download_info_map.ptr[i];
    ADD_FAILURE() << "no download " << id;
    return r.download_info_map.ptr[0];
  };
  ASSERT_EQ(r.block_info_map.len, 2u);
  EXPECT_TRUE(is_empty(block_at("b1").block_info.checksum));
  EXPECT_EQ(block_at("b2").block_info.checksum.len, 3u);
  EXPECT_EQ(text_of(block_at("b2").block_info.compression_algo), "zstd");
  ASSERT_EQ(r.download_info_map.len, 2u);
  EXPECT_EQ(download_at("d1").download_info.header.ptr, nullptr);
  EXPECT_EQ(text_of(download_at("d1").download_info.url), "https://s3/x");
  ASSERT_EQ(download_at("d2").download_info.header.len, 1u);
  EXPECT_EQ(text_of(download_at("d2").download_info.header.ptr[0].value), "hv");
  free_read_fetch_download_info_rsp(r);
}

TEST(BlockRecords, ChunkFetchBlockMaps) {
  ListChunksResponseV3 rsp;
  rsp.next_cookie = "ck";
  ListChunksResponseItemV3 a;
  a.path = "/a";
  a.snapshot_id = "s1";
  a.chunks = std::vector<FetchChunkObject>{{block("b1", false, true), 0, 10}, {block("b2", true, false), 10, 20}};
  a.components = std::vector<FetchComponentObject>{{"c1", std::nullopt, std::nullopt, true},
                                                   {"c2", std::vector<FetchChunkObject>{{block("b3", true, false), 0, 5}},
                                                    ErrorInfo{"E", "m", false, std::nullopt}, false}};
  a.last = true;
  ListChunksResponseItemV3 b;
  b.path = "/b";
  b.error = ErrorInfo{"E9", "no path", false, std::nullopt};
  rsp.paths = {a, b};
  auto r = from_list_chunk_rsp(std::move(rsp));
  EXPECT_EQ(text_of(r.cookie), "ck");
  ASSERT_EQ(r.paths.len, 2u);
  const auto& m = r.paths.ptr[0];
  EXPECT_EQ(text_of(m.object_path), "/a");
  EXPECT_EQ(m.object_path.cap, m.object_path.len);
  ASSERT_EQ(m.chunks.len, 2u);
  EXPECT_EQ(text_of(m.chunks.ptr[0].block.err_obj.err_code), "BlockMissing");
  EXPECT_TRUE(is_empty(m.chunks.ptr[0].block.checksum));
  EXPECT_EQ(m.chunks.ptr[1].offset, 10u);
  ASSERT_EQ(m.components.len, 2u);
  EXPECT_EQ(m.components.ptr[0].chunks.ptr, nullptr);
  EXPECT_EQ(m.components.ptr[1].chunks.len, 1u);
  EXPECT_EQ(text_of(m.components.ptr[1].err_obj.err_msg), "m");
  EXPECT_TRUE(m.last);
  EXPECT_EQ(r.paths.ptr[1].chunks.ptr, nullptr);
  EXPECT_EQ(text_of(r.paths.ptr[1].err_obj.err_code), "E9");
  free_qn_fetch_chunks_objects(r);
}

TEST(BlockRecords, BlockTypes) {
  infra::testing::LogCapture cap("debug");
  auto empty = block_type_info_from_hashmap({});
  EXPECT_EQ(empty.blocks.ptr, nullptr);
  free_block_type_info_ptr(empty);
  auto v = block_type_info_from_hashmap({{"b1", "Regular"}, {"b2", "Zero"}});
  ASSERT_EQ(v.blocks.len, 2u);
  EXPECT_EQ(text_of(v.blocks.ptr[1].block_type), "Zero");
  free_block_type_info_ptr(v);
  int frees = 0;
  for (const auto& l : cap.lines()) frees += l.find("BlockTypeInfoVec FREE") != std::string::npos;
  EXPECT_EQ(frees, 2);
}

}  // namespace
}  // namespace syncer_ipc::types
