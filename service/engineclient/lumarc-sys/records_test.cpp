// The record wrappers over hand-made engine records: texts are copies, views
// cover exactly the length, broken fields read as empty.

#include "lumarc-sys/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control.h"
#include "lumarc-sys/lumarc_sys.h"

namespace lumarc_sys {
namespace {

using ::testing::IsEmpty;

::Buffer buf(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size(), s.size(), 1}; }
std::string str(std::span<const uint8_t> v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

TEST(Records, ListedObjectWithAttributesAndComponents) {
  std::string path = "/d\xE9j\xE0", target = "/t", sm = "Dedup", sa = "stat", ck = "sum", code = "E1", msg = "m";
  std::string aid = "acl", abuf = "val", cid = "c1", bid = "b1";
  ::QnObjAttr attr{buf(aid), buf(abuf)};
  ::ChunkObj chunk{};
  chunk.block_id = buf(bid);
  chunk.offset = 4;
  chunk.size = 5;
  chunk.success = true;
  ::FetchComponentInfo comp{};
  comp.id = buf(cid);
  comp.stat.size = 9;
  comp.chunks = {&chunk, 1, 1};
  comp.attrs = {&attr, 1, 1};
  comp.last = true;
  ::QnObj o{};
  o.path = buf(path);
  o.target_path = buf(target);
  o.qn_obj_stat = {10, -2, 11, buf(sm), buf(sa)};
  o.err_obj = {buf(code), buf(msg)};
  o.done = true;
  o.uncommitted = true;
  o.large_attrs_exist = true;
  o.blob_checksum = buf(ck);
  o.success = true;
  o.attrs = {&attr, 1, 1};
  o.components = {&comp, 1, 1};

  QnObj q(o);
  EXPECT_EQ(q.Path(), path);  // byte-exact, not UTF-8
  EXPECT_EQ(q.TargetPath(), "/t");
  EXPECT_EQ(q.DUSize(), 10u);
  EXPECT_EQ(q.Mtime(), -2);
  EXPECT_EQ(q.Size(), 11u);
  EXPECT_EQ(q.SyncMethod(), "Dedup");
  EXPECT_EQ(str(q.StatAttr()), "stat");
  EXPECT_EQ(q.ErrCode(), "E1");
  EXPECT_EQ(q.ErrMsg(), "m");
  EXPECT_TRUE(q.IsDone() && q.IsUncommitted() && q.IsSuccess() && q.LargeAttrsExist());
  EXPECT_EQ(q.GetBlobChecksum(), "sum");
  ASSERT_EQ(q.SysSliceAttrs().size(), 1u);
  EXPECT_EQ(QnObjAttr(q.SysSliceAttrs()[0]).AttrId(), "acl");
  EXPECT_EQ(str(QnObjAttr(q.SysSliceAttrs()[0]).AttrBuf()), "val");
  ASSERT_EQ(q.SysSliceComponents().size(), 1u);
  FetchComponentInfoSys c(q.SysSliceComponents()[0]);
  EXPECT_EQ(c.Id(), "c1");
  EXPECT_EQ(c.Size(), 9u);
  EXPECT_TRUE(c.Last());
  ASSERT_EQ(c.SysSliceChunks().size(), 1u);
  ChunkObj ch(c.SysSliceChunks()[0]);
  EXPECT_EQ(ch.BlockId(), "b1");
  EXPECT_EQ(ch.Offset(), 4u);
  EXPECT_EQ(ch.Size(), 5u);
  EXPECT_TRUE(ch.Success());
  EXPECT_EQ(ch.ErrObj().Code(), "");

  path[0] = 'X';  // texts were copies
  EXPECT_EQ(q.Path()[0], 'X');
}

TEST(Records, BrokenFieldsReadAsEmpty) {
  std::string s = "abcd";
  struct Row {
    const char* name;
    ::Buffer b;
  };
  const Row rows[] = {
      {"null pointer with a length", {nullptr, 3, 3, 1}},
      {"length above capacity", {reinterpret_cast<uint8_t*>(s.data()), 9, 4, 1}},
      {"length 0 with a pointer", {reinterpret_cast<uint8_t*>(s.data()), 0, 4, 1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(FieldText(r.b), "");
    EXPECT_TRUE(FieldView(r.b).empty());
    ::QnObj o{};
    o.blob_checksum = r.b;
    EXPECT_EQ(QnObj(o).GetBlobChecksum(), "");
  }
  ::QnObjAttr a{};
  ::QnObjVec v{};
  v.elements = {reinterpret_cast<::QnObj*>(&a), 5, 2};  // longer than its capacity
  EXPECT_TRUE(QnObjVec(v).SysSlice().empty());
}

TEST(Records, ByReferenceRecords) {
  // Records that mark the end of a stream by a null pointer.
  EXPECT_TRUE(ObjectInfo(nullptr).IsDone());
  EXPECT_EQ(ObjectInfo(nullptr).Path(), "");
  EXPECT_TRUE(BlockInfo(nullptr).IsDone());
  EXPECT_TRUE(AttributesInfo(nullptr).IsDone());

  std::string p = "/f", kind = "data", err = "gone", sid = "snap", algo = "sha256", mode = "full", stage = "";
  ::ObjectInfo oi{};
  oi.path = buf(p);
  oi.resume = true;
  oi.qn_obj_stat.size = 3;
  oi.err_obj.err_msg = buf(err);
  ObjectInfo o(&oi);
  EXPECT_FALSE(o.IsDone());
  EXPECT_EQ(o.Path(), "/f");
  EXPECT_TRUE(o.Resume());
  EXPECT_EQ(o.Size(), 3u);
  EXPECT_EQ(o.Error(), "gone");

  ::BlockInfo bi{7, 8, {}, buf(p), buf(kind)};
  EXPECT_EQ(BlockInfo(&bi).Offset(), 7u);
  EXPECT_EQ(BlockInfo(&bi).Length(), 8u);
  EXPECT_EQ(BlockInfo(&bi).BlockType(), "data");

  ::StartSnapInfo si{buf(sid), buf(algo), buf(mode), buf(stage), true};
  StartSnapInfo s(&si);
  EXPECT_EQ(s.SnapId(), "snap");
  EXPECT_EQ(s.ChecksumAlgo(), "sha256");
  EXPECT_EQ(s.Mode(), "full");
  EXPECT_EQ(s.Stage(), "");
  EXPECT_TRUE(s.CacheResync());

  ::BackupStats bs{};
  bs.data_transferred_to_cache = 5;
  bs.failed_blocks_on_cache = 6;
  bs.checkpoint_disk_write_elapsed = 7;
  EXPECT_EQ(BackupStats(&bs).DataTransferredKW(), 5u);
  EXPECT_EQ(BackupStats(&bs).FailedBlocksOnKW(), 6u);
  EXPECT_EQ(BackupStats(&bs).CheckpointDiskWriteElapsed(), 7u);
  ::ReadStats rs{};
  rs.data_fetched_from_cloud = 9;
  EXPECT_EQ(ReadStats(&rs).DataTransferred(), 9u);

  std::string m = "Error { kind: Network }";
  ::ErrInfo ei{100095, buf(m), false};
  ::TargetStoreConnectivityInfo t{buf(p), buf(kind), &ei};
  ::TargetStoreConnectivityInfoVec tv{{&t, 1, 1}};
  ASSERT_EQ(TargetStoreConnectivityInfoVec(tv).Slice().size(), 1u);
  TargetStoreConnectivityInfo t0(TargetStoreConnectivityInfoVec(tv).Slice()[0]);
  EXPECT_EQ(t0.URL(), "/f");
  auto e = t0.Err().Err();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), m);
  EXPECT_FALSE(LumarcErrInfo(nullptr).Err());
  ::ConnectivityInfo ok{nullptr};
  EXPECT_FALSE(ConnectivityInfo(&ok).Err().Err());

  ::FileDistributionElement fd[2] = {{1, 2, 3}, {4, 5, 6}};
  ::EstimateStatsObj est{10, 2, 1, {fd, 2, 2}};
  EstimateStats es(est);
  EXPECT_EQ(es.Size(), 10u);
  ASSERT_EQ(es.SliceEstDist().size(), 2u);
  EXPECT_EQ(es.SliceEstDist()[1].file_count_stat, 6u);
}

TEST(Records, EngineRecordsGoBackThroughTheirWrappers) {
  fakevelmar::reset();
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  auto d = NewDispatcher(1, 1, 8, 1, "test");
  ASSERT_TRUE(d.ok());
  auto* bp = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("s", "t"), "tenant", 3, "Dedup");
  new_backup(1, d->get(), bp);
  free_backup_params(bp);
  Backup b(d->Response().first.Backup());
  ASSERT_FALSE(b.ListObjectsWithAttr(2, *d, "s", "/", "", false, 10, {}, true, false));
  QnObjVec(d->Response().first.Raw().qn_obj_vec_ptr).Done();
  ASSERT_FALSE(b.GetCSetAttr(3, *d, {}, ""));
  PaginatedAttrVec(d->Response().first.Raw().paginated_attr_vec).Done();
  BackupState st(b.GetState());
  EXPECT_FALSE(st.WindowExpired());
  st.FreeBackupStatePtr();
  auto* nw = b.GetMetaAdapterInfo();
  EXPECT_EQ(NWInterfaceInfo(nw).Name(), "");
  b.FreeNetworkAdapterInfo(nw);
  EXPECT_THAT(fakevelmar::journal_of("free_qn_objects"), ::testing::SizeIs(1));
  EXPECT_THAT(fakevelmar::journal_of("backup_free_paginated_attr_vec"), ::testing::SizeIs(1));
  b.Close();
  d->Shutdown();
  while (!d->Response().first.IsDispatcherShutdown()) {
  }
  d->Close();
  EXPECT_THAT(fakevelmar::leaks(), IsEmpty());
  EXPECT_THAT(fakevelmar::reports(), IsEmpty());
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
}

}  // namespace
}  // namespace lumarc_sys
