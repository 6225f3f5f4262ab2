// The C records of listings, lookups and the rebuild stream, built from service
// records and released through the free exports.

#include <velmar.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "infra/test_util.h"
#include "list_records.h"

namespace syncer_ipc::types {
namespace {

using namespace qnspec::restore_spec;
using qnspec::obj::QnObjectStat;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}
bool is_empty(const Buffer& b) { return b.ptr == nullptr && b.len == 0 && b.cap == 0 && b.alignment == 1; }
std::vector<uint8_t> v(std::string_view s) { return {s.begin(), s.end()}; }

QnObjectStat stat(std::string method, std::optional<std::string> attr = std::nullopt) {
  QnObjectStat s;
  s.sync_method = std::move(method);
  if (attr) s.stat_attr = v(*attr);
  s.dusize = 4096;
  s.mtime = -5;
  s.size = 100;
  return s;
}

ListAttrsResponse attr(std::string id, std::optional<std::string> value, std::optional<std::string> block = {}) {
  ListAttrsResponse a;
  a.attr_id = std::move(id);
  if (value) a.attr_buf = v(*value);
  a.block_id = std::move(block);
  return a;
}

FileChunk chunk(std::string block, std::string sum, uint64_t off) {
  FileChunk c;
  c.block_id = std::move(block);
  c.checksum = v(sum);
  c.checksum_algo = "SHA-256";
  c.offset = off;
  c.size = 1024;
  c.success = true;
  return c;
}

// A page of three items: attributes small and block-stored, an error, a container.
ListObjectsResponse page() {
  ListObjectsResponse r;
  r.next_cookie = "next";
  ListResponseItem a;
  a.path = "/d/a\xff";
  static_cast<qnspec::obj::QnObjectStat&>(a.stat) = stat("File1M", "stat-bytes");
  a.attrs = std::vector<ListAttrsResponse>{attr("s1", "v1"), attr("big", std::nullopt, "blk-9"),
                                           attr("s2", "v2", ""), attr("s3", std::nullopt)};
  a.chunks = std::vector<FileChunk>{chunk("b1", "c1", 0)};
  a.success = true;
  a.target_path = "/t";
  ListResponseItem b;
  b.path = "/d/b";
  static_cast<qnspec::obj::QnObjectStat&>(b.stat) = stat("FileBlob");
  b.error = ErrorInfo{"E42", "broken", true, std::nullopt};
  b.attrs = std::vector<ListAttrsResponse>{};
  b.uncommitted = true;
  ListResponseItem c;
  c.path = "/d/c";
  static_cast<qnspec::obj::QnObjectStat&>(c.stat) = stat("Container");
  ListComponentItem comp;
  comp.id = "comp-1";
  comp.stat = stat("File64K");
  comp.chunks = std::vector<FileChunk>{chunk("b2", "c2", 0), chunk("b3", "c3", 65536), chunk("b4", "c4", 131072)};
  comp.attrs = std::vector<ListAttrsResponse>{attr("ca", "cv")};
  comp.error = ErrorInfo{"E1", "comp failed", false, std::nullopt};
  comp.last = true;
  c.components = std::vector<ListComponentItem>{comp, comp};
  c.is_quarantined = true;
  c.last = true;
  r.paths = {a, b, c};
  return r;
}

TEST(ListRecords, PlainListingKeepsEveryAttributeAndNoComponents) {
  infra::testing::LogCapture cap("debug");
  auto vec = from_list_rp(page());
  EXPECT_EQ(text_of(vec.cookie), "next");
  ASSERT_EQ(vec.elements.len, 3u);
  EXPECT_GE(vec.elements.cap, vec.elements.len);
  const auto& a = vec.elements.ptr[0];
  EXPECT_EQ(text_of(a.path), "/d/a\xff");
  EXPECT_EQ(a.path.cap, a.path.len);
  EXPECT_EQ(a.qn_obj_stat.dusize, 4096u);
  EXPECT_EQ(a.qn_obj_stat.mtime, -5);
  EXPECT_EQ(text_of(a.qn_obj_stat.sync_method), "File1M");
  EXPECT_EQ(text_of(a.qn_obj_stat.stat_attr), "stat-bytes");
  ASSERT_EQ(a.attrs.len, 4u);
  EXPECT_EQ(text_of(a.attrs.ptr[1].attr_id), "big");
  EXPECT_TRUE(is_empty(a.attrs.ptr[1].attr_buf));
  EXPECT_FALSE(a.large_attrs_exist);
  EXPECT_EQ(text_of(a.target_path), "/t");
  EXPECT_TRUE(a.success);
  EXPECT_TRUE(is_empty(a.err_obj.err_code));
  EXPECT_NE(a.ckpt_info_ptr, nullptr);
  const auto& b = vec.elements.ptr[1];
  EXPECT_EQ(text_of(b.err_obj.err_code), "E42");
  EXPECT_EQ(text_of(b.err_obj.err_msg), "broken");
  EXPECT_TRUE(b.uncommitted);
  EXPECT_EQ(b.attrs.ptr, nullptr);  // an empty list is {NULL, 0, 0}
  EXPECT_TRUE(is_empty(b.qn_obj_stat.stat_attr));
  const auto& c = vec.elements.ptr[2];
  EXPECT_EQ(c.components.len, 0u);
  EXPECT_EQ(c.attrs.ptr, nullptr);
  EXPECT_TRUE(c.is_quarantined);
  EXPECT_TRUE(c.last);
  free_qn_objects(vec);

  auto lines = cap.lines();
  std::vector<std::string> lengths;
  for (const auto& l : lines)
    if (l.find("op=\"get_attrs_from_qn_obj\"") != std::string::npos) lengths.push_back(l.substr(l.find("length=")));
  EXPECT_EQ(lengths, (std::vector<std::string>{"length= 4 op=\"get_attrs_from_qn_obj\"\n",
                                               "length= 0 op=\"get_attrs_from_qn_obj\"\n"}));
}

TEST(ListRecords, SmallAttributeListingLeavesBlockStoredOnesOutAndConvertsComponents) {
  infra::testing::LogCapture cap("debug");
  auto vec = from_list_rp_with_small_attrs(page());
  ASSERT_EQ(vec.elements.len, 3u);
  const auto& a = vec.elements.ptr[0];
  ASSERT_EQ(a.attrs.len, 3u);
  EXPECT_EQ(text_of(a.attrs.ptr[0].attr_buf), "v1");
  EXPECT_EQ(text_of(a.attrs.ptr[1].attr_id), "s2");  // an empty block id is small
  EXPECT_TRUE(a.large_attrs_exist);
  const auto& c = vec.elements.ptr[2];
  ASSERT_EQ(c.components.len, 2u);
  const auto& comp = c.components.ptr[0];
  EXPECT_EQ(text_of(comp.id), "comp-1");
  ASSERT_EQ(comp.chunks.len, 3u);
  EXPECT_EQ(text_of(comp.chunks.ptr[2].block_id), "b4");
  EXPECT_EQ(comp.chunks.ptr[2].offset, 131072u);
  EXPECT_EQ(text_of(comp.chunks.ptr[1].checksum), "c3");
  ASSERT_EQ(comp.attrs.len, 1u);
  EXPECT_EQ(text_of(comp.err_obj.err_msg), "comp failed");
  EXPECT_TRUE(comp.last);
  free_qn_objects(vec);

  int large = 0;
  for (const auto& l : cap.lines()) {
    large += l.find("large attr found op=\"get_small_attrs\" attr_id=\"big\"") != std::string::npos;
    EXPECT_EQ(l.find("length="), std::string::npos) << l;
  }
  EXPECT_EQ(large, 1);
}

TEST(ListRecords, EmptyPageAndLookup) {
  auto vec = from_list_rp(ListObjectsResponse{});
  EXPECT_TRUE(is_empty(vec.cookie));
  EXPECT_EQ(vec.elements.ptr, nullptr);
  EXPECT_EQ(vec.elements.len, 0u);
  read_free_qn_objects(vec);

  qnspec::obj::QnObject obj;
  obj.path = "/server/name";
  obj.stat = stat("File4M");
  obj.is_quarantined = true;
  obj.components = page().paths[2].components;
  auto o = from_qn_object(obj, "/asked");
  EXPECT_EQ(text_of(o.path), "/asked");
  EXPECT_TRUE(o.is_quarantined);
  EXPECT_EQ(o.components.len, 2u);
  EXPECT_FALSE(o.success);
  free_qn_object(o, true);  // no checkpoint: only freed

  auto* ci = component_info_new("c-7", stat("File64K"));
  EXPECT_EQ(text_of(ci->component_id), "c-7");
  free_component_info(ci);
  free_component_info(nullptr);
}

// A map checkpoint that records what the records report.
class FakeCheckpoint : public syncer::bkp::map_ckpt::MapCheckpoint {
 public:
  void set_error() override {
    std::lock_guard lk(mu);
    events.push_back(error_set ? "error kept" : "error 100099");
    error_set = true;
  }
  void done_object(const std::string& k1, const std::string& k2) override {
    std::lock_guard lk(mu);
    events.push_back("done " + k1 + "/" + k2);
  }
  std::mutex mu;
  bool error_set = false;
  std::vector<std::string> events;
};

TEST(ListRecords, RebuildStreamRecordsReportToTheCheckpoint) {
  auto ckpt = std::make_shared<FakeCheckpoint>();
  waitg::waitgroup::WaitGroup wg;
  auto item = [&](std::string path, std::string method) {
    syncer::bkp::hcutils::MapResponseItem m;
    m.item.path = path;
    static_cast<qnspec::obj::QnObjectStat&>(m.item.stat) = stat(method);
    m.item.chunks = std::vector<FileChunk>{chunk("b1", "sum-1", 0), chunk("b2", "sum-2", 1)};
    m.ckpt_info.emplace(syncer::bkp::hcutils::MapCheckpointInfo{path, "k2", ckpt, wg.add_work()});
    return m;
  };
  auto blob = from_map_object(item("/blob", "FileBlob"));
  auto file = from_map_object(item("/file", "File1M"));
  EXPECT_EQ(text_of(blob.blob_checksum), "sum-1");
  EXPECT_TRUE(is_empty(file.blob_checksum));
  EXPECT_EQ(wg.get_count(), 2);

  free_qn_object(blob, true);
  EXPECT_EQ(wg.get_count(), 1);
  free_qn_object(file, true);
  EXPECT_EQ(wg.get_count(), 0);
  EXPECT_EQ(ckpt->events, (std::vector<std::string>{"error 100099", "done /blob/k2", "error kept", "done /file/k2"}));

  auto end = from_empty_obj();
  EXPECT_TRUE(end.done && end.success && end.last);
  EXPECT_TRUE(is_empty(end.path));
  EXPECT_EQ(end.attrs.ptr, nullptr);
  ASSERT_NE(end.ckpt_info_ptr, nullptr);
  free_qn_object(end, true);  // touches no checkpoint
  EXPECT_EQ(ckpt->events.size(), 4u);
}

TEST(FetchRecords, FetchResponseKeepsFullAttributesAndChunks) {
  auto r = fetch_rsp_from(page());
  EXPECT_EQ(text_of(r.cookie), "next");
  ASSERT_EQ(r.paths.len, 3u);
  const auto& a = r.paths.ptr[0];
  ASSERT_EQ(a.attrs.len, 4u);
  EXPECT_EQ(text_of(a.attrs.ptr[1].block_id), "blk-9");
  EXPECT_TRUE(is_empty(a.attrs.ptr[1].attr_buf));
  ASSERT_EQ(a.chunks.len, 1u);
  EXPECT_EQ(text_of(a.chunks.ptr[0].checksum_algo), "SHA-256");
  EXPECT_EQ(text_of(a.path), "/d/a\xff");
  EXPECT_EQ(text_of(r.paths.ptr[1].err_obj.err_code), "E42");
  free_read_fetch_rsp(r);
}

ListMultiSnapshotsResponse multi(bool path_error, bool attr_error, bool component_attr_error) {
  ListMultiSnapshotsResponse r;
  r.next_cookie = "mc";
  ListSingleQnObjResponseItem p1;
  p1.path = "/p1";
  ListQnObjItem ver;
  ver.snapshot_id = "s1";
  ver.qnobj_ver_token = "tok";
  ver.stat = stat("File1M");
  ver.attrs = std::vector<ListAttrsResponse>{attr("a", "1")};
  ListMultiSnapshotComponentItem comp;
  comp.id = "c";
  comp.stat = stat("File64K");
  comp.attrs = std::vector<ListAttrsResponse>{attr("ca", "2")};
  if (component_attr_error) comp.attrs->at(0).error = ErrorInfo{"X", "comp attr", false, std::nullopt};
  ver.components = std::vector<ListMultiSnapshotComponentItem>{comp};
  ver.is_last_of_gen = true;
  p1.versions = {ver, ListQnObjItem{}};
  p1.success = true;
  ListSingleQnObjResponseItem p2;
  p2.path = "/p2";
  if (path_error) p2.error = ErrorInfo{"E", "bad path", false, std::nullopt};
  if (attr_error) {
    ListQnObjItem v2;
    v2.snapshot_id = "s2";
    v2.attrs = std::vector<ListAttrsResponse>{attr("ok", "1"), attr("bad", "2")};
    v2.attrs->at(1).error = ErrorInfo{"E", "bad attr", false, std::nullopt};
    p2.versions = {v2};
  }
  r.paths = std::vector<ListSingleQnObjResponseItem>{p1, p2};
  return r;
}

TEST(FetchRecords, MultiSnapshotResults) {
  infra::testing::LogCapture cap("info");
  auto ok = from_multi_snap_fetch(multi(false, false, true));  // a component attribute error does not fail
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->paths.len, 2u);
  const auto& p1 = ok->paths.ptr[0];
  ASSERT_EQ(p1.versions.len, 2u);
  EXPECT_EQ(text_of(p1.versions.ptr[0].qn_obj_ver_token), "tok");
  EXPECT_TRUE(p1.versions.ptr[0].is_last_of_gen);
  EXPECT_EQ(p1.versions.ptr[0].components.len, 1u);
  EXPECT_EQ(p1.versions.ptr[1].attrs.ptr, nullptr);
  EXPECT_TRUE(is_empty(p1.versions.ptr[1].target_path));
  EXPECT_EQ(ok->paths.ptr[1].versions.ptr, nullptr);  // no versions
  free_multi_snap_objects(*ok);

  auto none = from_multi_snap_fetch(ListMultiSnapshotsResponse{"c", std::nullopt});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->paths.ptr, nullptr);
  EXPECT_EQ(text_of(none->cookie), "c");
  free_multi_snap_objects(*none);

  struct Case {
    bool path_error, attr_error;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {true, false, "QuennarResponseError Error PathLevelError",
       "Error received in path level, path: \"/p2\", success: false, error: ErrorInfo { code: \"E\""},
      {false, true, "QuennarResponseError Error AttrLevelError",
       "Error received in attr level, path: \"/p2\", snapshotID: \"s2\", attrID: \"bad\", success: false"},
  };
  for (const auto& c : cases) {
    auto r = from_multi_snap_fetch(multi(c.path_error, c.attr_error, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100029);
    EXPECT_EQ(r.error().kind().to_string(), c.text);
  }
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_NE(lines[i].find(cases[i].line), std::string::npos) << lines[i];
}

}  // namespace
}  // namespace syncer_ipc::types
