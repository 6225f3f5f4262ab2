// Attribute pages and the restore estimate as C records.

#include <velmar.h>

#include <gtest/gtest.h>

#include "attr_records.h"
#include "infra/test_util.h"

namespace syncer_ipc::types {
namespace {

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}
bool is_empty(const Buffer& b) { return b.ptr == nullptr && b.len == 0 && b.cap == 0 && b.alignment == 1; }

TEST(AttrRecords, Pages) {
  infra::testing::LogCapture cap("debug");
  auto empty = paginated_from_cset_attr_rsp({});
  EXPECT_EQ(empty.elements.ptr, nullptr);
  EXPECT_TRUE(is_empty(empty.next_page_token));
  backup_free_paginated_attr_vec(empty);

  qnspec::cset::GetCsetAttrRsp rsp;
  rsp.attributes.push_back({"inline", std::vector<uint8_t>{'v'}, std::nullopt, std::nullopt, std::nullopt});
  rsp.attributes.push_back({"stored", std::nullopt, qnspec::restore_spec::DownloadInfo{}, "zstd", 99});
  rsp.next_page_token = "tok";
  auto p = paginated_from_cset_attr_rsp(std::move(rsp));
  ASSERT_EQ(p.elements.len, 2u);
  EXPECT_EQ(text_of(p.elements.ptr[0].value), "v");
  EXPECT_EQ(text_of(p.elements.ptr[1].name), "stored");
  EXPECT_TRUE(is_empty(p.elements.ptr[1].value));  // kept, with no value
  EXPECT_EQ(text_of(p.next_page_token), "tok");
  backup_free_paginated_attr_vec(p);

  auto s = paginated_from_snapshot_attr_rsp({{"a", {'1'}}, {"b", {'2'}}}, "");
  ASSERT_EQ(s.elements.len, 2u);
  EXPECT_EQ(text_of(s.elements.ptr[1].value), "2");
  backup_free_paginated_attr_vec(s);
  int frees = 0;
  for (const auto& l : cap.lines()) frees += l.find("PaginatedAttrVec FREE") != std::string::npos;
  EXPECT_EQ(frees, 3);
}

TEST(AttrRecords, Estimate) {
  auto none = estimate_from({{}, 10, 2, 1});
  EXPECT_EQ(none.size, 10u);
  EXPECT_EQ(none.folder_count, 1u);
  EXPECT_EQ(none.file_distribution.ptr, nullptr);
  free_rst_est_stat_obj(none);
  auto e = estimate_from({{{1, 100, 2}, {2, 2000, 3}}, 2100, 5, 0});
  ASSERT_EQ(e.file_distribution.len, 2u);
  EXPECT_EQ(e.file_distribution.ptr[1].file_size_stat, 2000u);
  free_rst_est_stat_obj(e);
}

}  // namespace
}  // namespace syncer_ipc::types
