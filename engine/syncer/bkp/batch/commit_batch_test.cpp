// Commit items' weights, the commit request of a mixed batch, and the mapping of the
// commit answer onto every kind of waiter.

// GCC 12 sees the moved delete record as maybe-uninitialized inside the variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "qnspec/json.h"
#include "qnspec/msgpack.h"
#include "syncer/bkp/batch/batch_test_util.h"
#include "syncer/bkp/batch/commit_batch.h"
#include "syncer/bkp/batch/hc.h"
#include "syncer/bkp/pipe/hc_delete.h"
#include "infra/test_util.h"

namespace {

using namespace batchtest;
namespace cm = syncer::bkp::batch::commit;
namespace pi = syncer::bkp::batch::pathinfo;
namespace oc = qnspec::objcommit;
using cm::CommitFeed;
using cm::CommitFile;
using syncer::bkp::batch::chunk::BatchChunk;

constexpr uint32_t kW = 16384;  // File64K blocks weigh 4

// Every receiver of a case, read at the end: each must be answered or closed.
struct Waiters {
  std::vector<std::pair<std::string, std::function<std::string()>>> all;
  template <class T>
  infra::sync::oneshot::Sender<infra::Expected<T, syncer::error::Error>> add(const std::string& name) {
    auto [tx, rx] = infra::sync::oneshot::channel<infra::Expected<T, syncer::error::Error>>();
    auto held = std::make_shared<decltype(rx)>(std::move(rx));
    all.emplace_back(name, [held] { return outcome(*held); });
    return std::move(tx);
  }
  bkp::DoneReply done(const std::string& n) { return add<infra::Unit>(n); }
  bkp::DeleteReply del(const std::string& n) { return add<qnspec::obj::DeleteObjRsp>(n); }
  std::map<std::string, std::string> outcomes() const {
    std::map<std::string, std::string> m;
    for (const auto& [n, f] : all) m[n] = f();
    return m;
  }
};

struct CommitFx : Fx {
  CommitFx() : Fx(options(kW)) {}

  CommitFile commit(const bkp::file::FilePtr& f, pi::FileOpKind op, std::string cookie = "ck") {
    return CommitFile{std::move(op), std::move(cookie), bkp::FileStat{10, 10, 5, std::nullopt, 1, 2, 3},
                      std::nullopt,  f, false, std::nullopt};
  }
  BatchChunk bchunk(const bkp::file::FilePtr& f, uint64_t off, bool missing) {
    BatchChunk c(chunk(f, off));
    c.missing = missing;
    c.cookie = "pc" + std::to_string(off);
    c.orig_buf_len = c.size;
    return c;
  }
  CommitFeed chunks(const bkp::file::FilePtr& f, std::vector<std::pair<uint64_t, bool>> offs) {
    CommitFeed::Chunks c;
    for (auto [o, m] : offs) c.chunks.push_back(bchunk(f, o, m));
    c.path = f->shared_path();
    c.file = f;
    return CommitFeed{std::move(c)};
  }
  CommitFeed component(const bkp::container::ContainerPtr& c, const std::string& id, uint64_t size, bool missing,
                       std::optional<bkp::DoneReply> reply = std::nullopt) {
    auto src = comp(c, id, size);
    pi::ComponentInfo info(std::move(src), std::move(reply));
    info.missing = missing;
    return CommitFeed{CommitFeed::ComponentCommit{cm::CommitComponentEntry{c, c->shared_path(), std::move(info)}}};
  }
};

TEST(CommitWeights, Table) {
  CommitFx fx;
  auto big = fx.file("/w/big");
  ASSERT_EQ(big->block_weightage(), 4u);
  auto attrs = fx.file("/w/attrs");
  ASSERT_TRUE(attrs->write_attributes({{"a", bkptest::attr(3)}, {"b", bkptest::attr(3)}}));
  auto plain = fx.file("/w/plain");
  auto link = fx.file("/w/link");
  auto ct = fx.container("/w/ct");
  ct->store_component_attrs("m", {{"x", bkptest::attr(2)}});
  Waiters w;

  struct Row {
    std::string name;
    CommitFeed item;
    uint64_t weight;
  };
  CommitFile with_chunk = fx.commit(attrs, pi::op::Blob{w.done("blob")});
  with_chunk.chunk.emplace(fx.bchunk(attrs, 0, true));
  std::vector<Row> rows;
  rows.push_back({"three chunks of 4-unit blocks", fx.chunks(big, {{0, true}, {65536, false}, {131072, true}}), 12});
  rows.push_back({"file commit, two attributes, no chunk",
                  CommitFeed{CommitFeed::CommitFileItem{fx.commit(attrs, pi::op::FileCommit{w.done("fc")})}}, 3});
  rows.push_back({"blob of two attributes with its block", CommitFeed{CommitFeed::CommitFileItem{std::move(with_chunk)}},
                  7});
  rows.push_back({"folder-with-link create, bare",
                  CommitFeed{CommitFeed::FolderSymlinkCreate{cm::FolderSymlinkCommitFile::new_(
                      fx.commit(plain, pi::op::FileCommit{w.done("f")}, ""),
                      fx.commit(link, pi::op::FileCommit{w.done("l")}, ""))}},
                  2});
  rows.push_back({"deduplicated component, no attributes", fx.component(ct, "n", 100, false), 1});
  rows.push_back({"missing component of 2.5 units with one attribute", fx.component(ct, "m", 40960, true), 5});
  rows.push_back({"container of two components", CommitFeed{CommitFeed::ContainerCommit{ct, {{"a", "FileBlob", {}}, {"b", "FileBlob", {}}}, w.done("ct"), std::nullopt}}, 3});
  rows.push_back({"end mark", CommitFeed{CommitFeed::Done{}}, 0});
  for (const auto& r : rows) EXPECT_EQ(r.item.weight(), r.weight) << r.name;
  rows.clear();
  for (const auto& [n, o] : w.outcomes()) EXPECT_EQ(o, "closed") << n;
}

TEST(CommitWeights, SetErrorRoutesByKind) {
  CommitFx fx;
  auto f = fx.file("/w/a");
  auto g = fx.file("/w/b");
  Waiters w;
  CommitFile::set_error(fx.commit(f, pi::op::FileCommit{w.done("fc")}),
                        syncer::error::Error::unknown("boom"));
  CommitFile::set_error(fx.commit(g, pi::op::Chunk{}), syncer::error::Error::unknown("boom"));
  EXPECT_EQ(w.outcomes()["fc"], "err:100001");
  EXPECT_FALSE(f->inner_error());
  ASSERT_TRUE(g->inner_error());
}

// One mixed batch: deduplicated and uploaded block of one path, a blob, a folder, a
// deletion and a container with the three component cases.
TEST(CommitRequest, MixedBatch) {
  CommitFx fx;
  auto blocks = fx.file("/m/blocks");
  auto blob = fx.file("/m/blob");
  auto folder = fx.file("/m/dir", "Folder");
  auto gone = fx.file("/m/gone");
  ASSERT_TRUE(gone->write_attributes({{"k", bkptest::attr(4)}}));
  auto ct = fx.container("/m/ct");
  ct->store_component_attrs("dedup", {{"x", bkptest::attr(2)}});
  Waiters w;
  std::vector<CommitFeed> items;
  items.push_back(fx.chunks(blocks, {{0, false}, {65536, true}}));
  CommitFile bc = fx.commit(blob, pi::op::Blob{w.done("blob")});
  bc.chunk.emplace(fx.bchunk(blob, 0, true));
  items.push_back(CommitFeed{CommitFeed::CommitFileItem{std::move(bc)}});
  items.push_back(CommitFeed{CommitFeed::CreateFolder{fx.commit(folder, pi::op::FileCommit{w.done("folder")}, "")}});
  items.push_back(CommitFeed{CommitFeed::Delete{fx.commit(gone, pi::op::FileDelete{w.del("delete")}, "")}});
  items.push_back(fx.component(ct, "dedup", 100, false, w.done("c-dedup")));
  auto up = fx.component(ct, "up", 200, true, w.done("c-up"));
  std::get<CommitFeed::ComponentCommit>(up.v).entry.component.uploaded = true;
  std::get<CommitFeed::ComponentCommit>(up.v).entry.component.upload_etag = "etag";
  items.push_back(std::move(up));
  items.push_back(fx.component(ct, "not-yet", 300, true, w.done("c-not-yet")));
  auto b = cm::CommitBatch::new_(std::move(items), 7, 30);
  EXPECT_EQ(b.state, 4);
  EXPECT_EQ(b.chunk_count, 3u);  // two blocks of the path, one missing blob block
  EXPECT_EQ(b.path_count(), 5u);

  auto req = b.object_commit_req();
  ASSERT_TRUE(req) << req.error().debug();
  EXPECT_EQ(b.state, 5);
  EXPECT_TRUE(req->cache_bag_support);
  ASSERT_EQ(req->delete_objs.size(), 1u);
  EXPECT_EQ(req->delete_objs[0].path, "/m/gone");
  EXPECT_EQ(req->delete_objs[0].previous_size, 1u);
  ASSERT_TRUE(req->delete_objs[0].previous_attrs);
  EXPECT_EQ(req->delete_objs[0].previous_attrs->size(), 1u);
  std::map<std::string, const oc::ObjCommitPathReq*> by;
  for (const auto& o : req->commit_objs) by[*o.path] = &o;
  ASSERT_EQ(by.size(), 4u);
  const auto& bl = *by["/m/blocks"];
  ASSERT_TRUE(bl.postput_chunks);
  ASSERT_EQ(bl.postput_chunks->size(), 1u);  // only the uploaded block
  EXPECT_EQ((*bl.postput_chunks)[0].offset, 65536u);
  EXPECT_FALSE(bl.last);
  EXPECT_FALSE(bl.stat);
  EXPECT_TRUE(by["/m/blob"]->last);
  EXPECT_TRUE(by["/m/dir"]->last);
  EXPECT_FALSE(by["/m/dir"]->postput_chunks);
  const auto& c = *by["/m/ct"];
  ASSERT_TRUE(c.components);
  std::map<std::string, const oc::PostputComponent*> comps;
  for (const auto& x : *c.components) comps[x.id] = &x;
  EXPECT_EQ(comps.size(), 2u);  // the component still to upload is left out
  ASSERT_TRUE(comps.count("dedup") && comps.count("up"));
  EXPECT_FALSE(comps["dedup"]->postput_chunks);
  ASSERT_TRUE(comps["dedup"]->attrs);
  ASSERT_TRUE(comps["up"]->postput_chunks);
  EXPECT_EQ((*comps["up"]->postput_chunks)[0].upload_etag, "etag");
  EXPECT_FALSE((*comps["up"]->postput_chunks)[0].cache_sync);

  // Both codecs write the record.
  qnspec::MpWriter m;
  req->serialize(m);
  qnspec::JsonWriter j;
  req->serialize(j);
  EXPECT_FALSE(m.bytes().empty());
  const std::string text(j.text());
  EXPECT_NE(text.find("\"commitObjs\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"deleteObjs\""), std::string::npos);
  EXPECT_NE(text.find("\"cacheBagSupport\":true"), std::string::npos);
  EXPECT_NE(text.find("\"uploadETag\":\"etag\""), std::string::npos);
  cm::CommitBatch::set_error(std::move(b), syncer::error::Error::unknown("end"));
  for (const auto& [n, o] : w.outcomes()) EXPECT_NE(o, "pending") << n;
}

// An uploaded large attribute is committed with the size of its stored (compressed) bytes,
// which the service checks against the upload; its plain length is a different number.
TEST(CommitRequest, LargeAttrCarriesItsCompressedSize) {
  CommitFx fx;
  auto f = fx.file("/m/attrs");
  auto a = fx.attr(f, "big", 5000);
  a.cookie = "ac";
  a.compressed_size = 321;
  std::vector<CommitFeed> items;
  items.push_back(CommitFeed{CommitFeed::LargeAttr{std::move(a), f->shared_path(), f}});
  auto b = cm::CommitBatch::new_(std::move(items), 8, 30);
  auto req = b.object_commit_req();
  ASSERT_TRUE(req) << req.error().debug();
  ASSERT_EQ(req->commit_objs.size(), 1u);
  const auto& o = req->commit_objs[0];
  ASSERT_TRUE(o.attrs);
  ASSERT_EQ(o.attrs->size(), 1u);
  const auto& pa = (*o.attrs)[0];
  EXPECT_EQ(pa.attr_id, "big");
  EXPECT_FALSE(pa.attr_buf);
  EXPECT_EQ(pa.attr_probe_cookie, "ac");
  EXPECT_EQ(pa.compressed_size, 321u);
  cm::CommitBatch::set_error(std::move(b), syncer::error::Error::unknown("end"));
}

// The hash-cache rows of committed blocks and blobs carry the service's block ids.
TEST(HCCommitItem, EntriesCarryTheBlockIds) {
  CommitFx fx;
  auto f = fx.file("/h/file");
  auto b = fx.file("/h/blob");
  std::vector<BatchChunk> chunks;
  chunks.push_back(fx.bchunk(f, 0, true));
  chunks.push_back(fx.bchunk(f, 65536, false));
  chunks[0].block_id = "B0";
  chunks[1].block_id = "B1";
  auto item = syncer::bkp::batch::hc::HCCommitItem::new_(f, std::move(chunks), std::nullopt);
  ASSERT_EQ(item.chunk_entries.size(), 2u);
  EXPECT_EQ(item.chunk_entries[0].block_id, "B0");
  EXPECT_EQ(item.chunk_entries[1].offset, 65536u);
  EXPECT_EQ(item.chunk_entries[1].block_id, "B1");
  Waiters w;
  std::vector<BatchChunk> one;
  one.push_back(fx.bchunk(b, 0, true));
  one[0].block_id = "BB";
  auto blob = syncer::bkp::batch::hc::HCCommitItem::new_(b, std::move(one), pi::FileOpKind{pi::op::Blob{w.done("blob")}});
  ASSERT_EQ(blob.blob_entries.size(), 1u);
  EXPECT_EQ(blob.blob_entries[0].block_id, "BB");
  syncer::bkp::batch::hc::HCCommitItem::set_error(std::move(blob), syncer::error::Error::unknown("end"));
}

oc::PostputPathRsp prsp(std::string path, size_t chunks = 0, size_t attrs = 0, bool ok = true) {
  oc::PostputPathRsp p;
  p.path = std::move(path);
  if (chunks) {
    p.post_put_chunks.emplace();
    for (size_t i = 0; i < chunks; ++i) p.post_put_chunks->push_back(oc::PostputChunkRsp{std::nullopt, 0, ok});
  }
  if (attrs) {
    p.commit_attrs.emplace();
    for (size_t i = 0; i < attrs; ++i) p.commit_attrs->push_back(oc::CommitAttrRsp{"a", std::nullopt, true});
  }
  return p;
}

// The mapping of each answer onto a batch of a file commit (/r/fc), a deletion (/r/del),
// a blob (/r/blob) and a path of one uploaded and one deduplicated block (/r/blk).
TEST(CommitMapping, Table) {
  struct Row {
    std::string name;
    std::function<oc::BatchCommitRsp()> rsp;
    int64_t code;  // of map_commit_rsp, 0 for success
    std::map<std::string, std::string> want;
    size_t hc_blocks;  // blocks handed to the hash cache on success
  };
  auto full = [] {
    oc::BatchCommitRsp r;
    r.commit_info = std::vector<oc::PostputPathRsp>{prsp("/r/fc"), prsp("/r/blob", 1), prsp("/r/blk", 1)};
    r.delete_info = std::vector<qnspec::obj::DeleteObjRsp>{{"/r/del", true}};
    return r;
  };
  std::vector<Row> rows = {
      {"every kind answered", full, 0, {{"fc", "ok"}, {"del", "ok"}, {"blob", "pending"}}, 3},
      {"a path outside the batch", [&] { auto r = full(); r.commit_info->push_back(prsp("/r/zz")); return r; }, 100009,
       {{"fc", "ok"}, {"del", "err:100009"}, {"blob", "err:100009"}}, 0},
      {"attribute count differs", [&] { auto r = full(); (*r.commit_info)[0] = prsp("/r/fc", 0, 1); return r; }, 100069,
       {{"fc", "err:100069"}, {"del", "err:100069"}, {"blob", "err:100069"}}, 0},
      {"block count differs", [&] { auto r = full(); (*r.commit_info)[2] = prsp("/r/blk", 2); return r; }, 100017,
       {{"fc", "ok"}, {"del", "err:100017"}, {"blob", "err:100017"}}, 0},
      {"deletion left out", [&] { auto r = full(); r.delete_info->clear(); return r; }, 0,
       {{"fc", "ok"}, {"del", "err:100029"}, {"blob", "pending"}}, 3},
      {"file commit left out", [&] { auto r = full(); r.commit_info->erase(r.commit_info->begin()); return r; }, 0,
       {{"fc", "err:100029"}, {"del", "ok"}, {"blob", "pending"}}, 3},
      {"blob left out: no row without a confirmed commit",
       [&] { auto r = full(); r.commit_info->erase(r.commit_info->begin() + 1); return r; }, 0,
       {{"fc", "ok"}, {"del", "ok"}, {"blob", "err:100029"}}, 2},
      {"blocks left out stay out of the cache",
       [&] { auto r = full(); r.commit_info->pop_back(); return r; }, 0,
       {{"fc", "ok"}, {"del", "ok"}, {"blob", "pending"}}, 1},
      {"a path named twice: the second is skipped",
       [&] { auto r = full(); r.commit_info->push_back(prsp("/r/fc")); return r; }, 0,
       {{"fc", "ok"}, {"del", "ok"}, {"blob", "pending"}}, 3},
      {"a refused block fails its path",
       [&] { auto r = full(); (*r.commit_info)[1] = prsp("/r/blob", 1, 0, false); return r; }, 0,
       {{"fc", "ok"}, {"del", "ok"}, {"blob", "err:100029"}}, 2},
      {"a file commit named only as a deletion",
       [&] { auto r = full(); r.commit_info->erase(r.commit_info->begin()); r.delete_info->push_back({"/r/fc", true}); return r; },
       0, {{"fc", "err:100029"}, {"del", "ok"}, {"blob", "pending"}}, 3},
      {"a deletion named as a commit", [&] { auto r = full(); r.delete_info->clear(); r.commit_info->push_back(prsp("/r/del")); return r; },
       0, {{"fc", "ok"}, {"del", "err:100029"}, {"blob", "pending"}}, 3},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    CommitFx fx;
    Waiters w;
    auto fc = fx.file("/r/fc");
    auto del = fx.file("/r/del");
    auto blob = fx.file("/r/blob");
    auto blk = fx.file("/r/blk");
    std::vector<CommitFeed> items;
    items.push_back(CommitFeed{CommitFeed::CommitFileItem{fx.commit(fc, pi::op::FileCommit{w.done("fc")})}});
    items.push_back(CommitFeed{CommitFeed::Delete{fx.commit(del, pi::op::FileDelete{w.del("del")}, "")}});
    CommitFile bc = fx.commit(blob, pi::op::Blob{w.done("blob")});
    bc.chunk.emplace(fx.bchunk(blob, 0, true));
    items.push_back(CommitFeed{CommitFeed::CommitFileItem{std::move(bc)}});
    items.push_back(fx.chunks(blk, {{0, true}, {65536, false}}));
    auto b = cm::CommitBatch::new_(std::move(items), 1, 1);
    ASSERT_TRUE(b.object_commit_req());
    auto r = b.map_commit_rsp(row.rsp());
    size_t blocks = 0;
    syncer::bkp::batch::hc::HCCommitList hc;  // the blob waits on the hash-cache stage
    if (row.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errcode(), row.code);
      cm::CommitBatch::set_error(std::move(b), r.error());
    } else {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(b.state, 6);
      hc = cm::CommitBatch::get_hc_commit_items(std::move(b));
      for (const auto& it : hc) blocks += it.chunk_entries.size() + it.blob_entries.size();
    }
    EXPECT_EQ(w.outcomes(), row.want);
    EXPECT_EQ(blocks, row.hc_blocks);
    hc.clear();
    for (const auto& [n, o] : w.outcomes()) EXPECT_NE(o, "pending") << n;
  }
}

TEST(CommitMapping, DuplicatesAreRefusedAtBuild) {
  CommitFx fx;
  Waiters w;
  auto f = fx.file("/d/a");
  std::vector<CommitFeed> items;
  items.push_back(fx.chunks(f, {{0, true}}));
  items.push_back(CommitFeed{CommitFeed::CommitFileItem{fx.commit(f, pi::op::FileCommit{w.done("fc")})}});
  auto b = cm::CommitBatch::new_(std::move(items), 1, 1);
  EXPECT_EQ(b.path_count(), 1u);
  EXPECT_EQ(w.outcomes()["fc"], "closed");
  ASSERT_TRUE(f->inner_error());
  EXPECT_EQ(f->inner_error()->errcode(), 100067);
}

// 120 deletions at once (batches of at most 50 under the fixture boundaries 102 / 802):
// every path's blob rows are gone before its deletion reaches the commit queue; a
// failing removal answers every caller of its batch and sends nothing on.
TEST(HCDelete, RemovalComesBeforeTheCommit) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "removal fails" : "removal succeeds");
    Fx fx;
    if (fail) fx.s->hcm->fail = hc::error::Error(hc::error::ErrorKind::unknown("disk gone"));
    auto [ctx_tx, crx] = infra::sync::mpsc::channel<CommitFeed>(40);
    waitg::waitgroup::WaitGroup wg;
    std::optional in{syncer::bkp::pipe::hc_delete::HCDeleteStage::start(fx.s->ctx, wg.add_work(), std::move(ctx_tx))};
    Waiters w;
    for (int i = 0; i < 120; ++i) {
      auto f = fx.file("/del/f" + std::to_string(i));
      bkp::batch::hc_delete::DeleteFeed d{bkp::batch::hc_delete::DeleteFeedStruct{bkp::FileStat{}, f, w.del("d" + std::to_string(i))}};
      ASSERT_TRUE(fx.s->run(in->send(std::move(d))).has_value());
    }
    in.reset();
    size_t got = 0;
    std::vector<size_t> removed_at;
    while (auto item = fx.s->run(crx.recv())) {
      ASSERT_TRUE(std::holds_alternative<CommitFeed::Delete>(item->v));
      const auto& path = std::get<CommitFeed::Delete>(item->v).file.file->path();
      const auto removed = fx.s->hcm->removed();
      EXPECT_NE(std::find(removed.begin(), removed.end(), path), removed.end()) << path;
      ++got;
    }
    EXPECT_EQ(got, fail ? 0u : 120u);
    infra::testing::eventually([&] { return wg.get_count() == 0; });
    for (const auto& [n, o] : w.outcomes()) {
      if (fail) EXPECT_EQ(o.rfind("err:", 0), 0u) << n << " " << o;
      else EXPECT_EQ(o, "closed") << n;
    }
  }
}

}  // namespace
