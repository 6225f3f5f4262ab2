// The engine read session against the fake libvelmar: opening and closing,
// lookups, counters, the restore walk from many threads (with and without an
// abort), estimates and checkpoint names, the listing and the rebuild stream,
// the network check and the proxy-token loop. Every test ends with the
// fake's ledger as it found it.

#include "lumarc/read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "control.h"
#include "lumarc/backup.h"
#include "lumarc/fake_providers.h"
#include "lumarc/network_check.h"
#include "svctest/capturing_logger.h"

namespace lumarc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const LumarcError* lerr(const kit::Error& e) { return dynamic_cast<const LumarcError*>(e.Get()); }

std::vector<std::string> exports() {
  std::vector<std::string> out;
  for (const auto& e : fakevelmar::journal())
    if (e.export_name != "get_response" && e.export_name != "ipc_channel_len") out.push_back(e.export_name);
  return out;
}

fakevelmar::RestoreNode node(std::string path, bool folder = false) {
  fakevelmar::RestoreNode n;
  n.path = std::move(path);
  n.folder = folder;
  return n;
}

size_t indexOf(const std::vector<std::string>& v, const std::string& name) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == name) return i;
  return v.size();
}

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    log_ = std::make_shared<svctest::CapturingLogger>();
    before_ = fakevelmar::leaks();
  }
  void TearDown() override {
    for (auto& r : reads_) r->Close();
    reads_.clear();
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  ReadParams params() {
    ReadParams p;
    p.Host = "https://127.0.0.1:1";
    p.StorageID = 4;
    p.CSetID = 5;
    p.SnapshotID = "snap-1";
    p.Session = {"refresh-secret", "session-1"};
    p.TenantID = "tenant";
    p.WorkloadType = 11;
    p.IOThreads = 2;
    p.BlockingThreads = 3;
    p.IPCChannelCap = 200;
    p.JobID = 9;
    p.Logger = NewStdoutLogger();
    p.LogOptions = {"info", true};
    p.ServiceLogger = log_;
    return p;
  }
  std::shared_ptr<Read> open(const ReadParams& p) {
    auto r = NewRead(p);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok()) return nullptr;
    reads_.push_back(*r);
    return *r;
  }
  std::shared_ptr<Read> open() { return open(params()); }
  std::unique_ptr<RestoreOp> restore(Read& r, int8_t mode = 0) {
    RestoreParams rp;
    rp.CheckpointPath = "/var/ckpt/job-9";
    rp.CheckpointMode = mode;
    auto rs = r.InitRestore(rp);
    EXPECT_TRUE(rs.ok()) << rs.error().Text();
    return rs.ok() ? std::move(*rs) : nullptr;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : log_->Records()) out.push_back(l.Get("message"));
    return out;
  }

  std::shared_ptr<svctest::CapturingLogger> log_;
  std::vector<std::string> before_;
  std::vector<std::shared_ptr<Read>> reads_;
};

TEST_F(ReadTest, OpensOnItsOwnDispatcherAndClosesInOrder) {
  auto r = open();
  ASSERT_TRUE(r);
  r->Close();
  auto e = exports();
  auto j = fakevelmar::journal_of("new_dispatcher");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_THAT(j[0].args, HasSubstr("\"restore\""));
  // The fill before the engine read, then the read, its parameters back, and
  // at Close the read before the dispatcher.
  EXPECT_LT(indexOf(e, "init_logger"), indexOf(e, "new_dispatcher"));
  EXPECT_LT(indexOf(e, "new_dispatcher"), indexOf(e, "new_session"));
  EXPECT_LT(indexOf(e, "new_session"), indexOf(e, "new_read_params"));
  EXPECT_LT(indexOf(e, "new_read_params"), indexOf(e, "new_read"));
  EXPECT_LT(indexOf(e, "new_read"), indexOf(e, "close_read"));
  EXPECT_LT(indexOf(e, "close_read"), indexOf(e, "close_dispatcher"));
  EXPECT_LT(indexOf(e, "close_dispatcher"), e.size());
  EXPECT_EQ(indexOf(e, "set_token_auth_supported_rd"), e.size());  // no providers, no loop
  EXPECT_FALSE(r->ProxyLoopRunning());
}

TEST_F(ReadTest, FailedOpeningLeavesNothingOpen) {
  struct Case {
    const char* name;
    int8_t workload;
    bool engineRefuses;
  };
  for (const Case& c : {Case{"workload 30", 30, false}, Case{"workload -1", -1, false},
                        Case{"engine refuses", 11, true}}) {
    SCOPED_TRACE(c.name);
    fakevelmar::reset();
    if (c.engineRefuses) fakevelmar::script_export("new_read", {{}, fakevelmar::EngineError{100059, "bad", true}});
    auto p = params();
    p.WorkloadType = c.workload;
    auto r = NewRead(p);
    ASSERT_FALSE(r.ok());
    auto* le = lerr(r.error());
    ASSERT_NE(le, nullptr);
    if (!c.engineRefuses) {
      EXPECT_EQ(le->Code, 400);
      EXPECT_THAT(r.error().Text(), HasSubstr("unsupported workload type"));
      EXPECT_EQ(indexOf(exports(), "new_read"), exports().size());
    } else {
      EXPECT_EQ(le->Code, 100059);
    }
    EXPECT_LT(indexOf(exports(), "close_dispatcher"), exports().size());
  }
}

TEST_F(ReadTest, LookupCopiesTheRecordAndGivesItBack) {
  fakevelmar::ObjectRecord rec;
  rec.path = "/home/a";
  rec.sync_method = "Folder";
  rec.size = 12;
  rec.attrs = {{"mode", "old"}, {"uid", "7"}, {"mode", "new"}};
  rec.components = {{"c-empty", {}}, {"c-full", {"blk-1", "blk-2"}}};
  fakevelmar::script_lookup(rec);
  auto r = open();
  auto info = r->Lookup("/home/a", {"*"});
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Path(), "/home/a");
  EXPECT_EQ(info->Size(), 12u);
  EXPECT_EQ(info->SyncMethod(), "Folder");
  EXPECT_EQ(info->ObjectAttrs.at("mode"), "new");  // the later one of the same name wins
  EXPECT_EQ(info->ObjectAttrs.size(), 2u);
  ASSERT_EQ(info->Components.size(), 2u);
  EXPECT_THAT(info->Components[0].Chunks, IsEmpty());
  ASSERT_EQ(info->Components[1].Chunks.size(), 2u);
  EXPECT_EQ(info->Components[1].Chunks[1].BlockID, "blk-2");
  EXPECT_EQ(fakevelmar::live_object_records(), 0);
  auto j = fakevelmar::journal_of("free_qn_object");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_THAT(j[0].args, HasSubstr("write_error=false"));
}

TEST_F(ReadTest, FailedLookupGivesAnEmptyRecordAndTheEngineError) {
  fakevelmar::script_export("lookup", {{}, fakevelmar::EngineError{100044, "path not found", false}});
  auto r = open();
  auto info = r->Lookup("/nope", {"*"});
  ASSERT_FALSE(info.ok());
  ASSERT_NE(lerr(info.error()), nullptr);
  EXPECT_EQ(lerr(info.error())->Code, 100044);
  EXPECT_TRUE(fakevelmar::journal_of("free_qn_object").empty());
}

TEST_F(ReadTest, GetStatsCopiesEveryCounterInPlace) {
  ::ReadStats s{};
  s.num_qnapi_nw_retry = 1;
  s.qnapi_nw_retry_duration = 2;
  s.num_s3api_nw_retry = 3;
  s.s3api_nw_retry_duration = 4;
  s.data_fetched_from_cloud = 5;
  s.data_fetched_from_cache = 6;
  s.blocks_restored_from_bag = 7;
  s.blocks_restored_regular = 8;
  s.restored_bag_comp_bytes = 9;
  s.qn_bytes_inbound = 10;
  s.s3_bytes_inbound = 11;
  s.kw_bytes_inbound = 12;
  s.qn_bytes_outbound = 13;
  s.s3_bytes_outbound = 14;
  s.kw_bytes_outbound = 15;
  fakevelmar::set_read_stats(s);
  auto r = open();
  ReadStats got = r->GetStats();
  std::vector<uint64_t> v = {got.NumQNApiNetworkRetries, got.QNApiNetworkRetryDuration, got.NumS3ApiNetworkRetries,
                             got.S3ApiNetworkRetryDuration, got.DataTransferred, got.DataTransferredKW,
                             got.BlocksRestoredFromBag, got.BlocksRestoredRegular, got.RestoredBagCompBytes,
                             got.QNBytesTransferedInbound, got.S3BytesTransferedInbound, got.KWBytesTransferedInbound,
                             got.QNBytesTransferedOutbound, got.S3BytesTransferedOutbound,
                             got.KWBytesTransferedOutbound};
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], i + 1) << "field " << i;
  EXPECT_EQ(fakevelmar::journal_of("free_read_stats").size(), 1u);
}

TEST_F(ReadTest, CloseWithoutStatsLoopStillClosesHandleAndDispatcher) {
  auto p = params();
  p.ServiceLogger = nullptr;  // no logger: no statistics loop
  auto r = open(p);
  r->Close();
  r->Close();
  EXPECT_EQ(fakevelmar::journal_of("close_read").size(), 1u);
  EXPECT_EQ(fakevelmar::journal_of("close_dispatcher").size(), 1u);
}

// ---------------------------------------------------------------------------
// Restore walk

// 3 folders (one empty) and 20 files under the root: a file without blocks,
// one without attributes, one with a zero-length block, one with an error.
fakevelmar::RestoreNode tree() {
  auto root = node("/", true);
  root.attrs = {{"mode", "755"}};
  for (int f = 0; f < 3; ++f) {
    auto dir = node("/d" + std::to_string(f), true);
    dir.attrs = {{"mode", "700"}};
    if (f < 2) {
      for (int i = 0; i < 10; ++i) {
        auto file = node(dir.path + "/f" + std::to_string(i));
        file.attrs = {{"mode", "644"}, {"uid", std::to_string(i)}};
        file.blocks = {std::string(100 + i, 'a' + i), "tail"};
        dir.children.push_back(file);
      }
    }
    root.children.push_back(dir);
  }
  auto& d0 = root.children[0].children;
  d0[0].blocks.clear();             // a file without blocks
  d0[1].attrs.clear();              // an object without attributes
  d0[2].blocks = {"x", "", "yz"};   // a zero-length block
  d0[3].error = "object unreadable";  // handed on with its error
  return root;
}

struct WalkStats {
  std::atomic<int> objects{0}, blocks{0}, attrs{0}, errors{0}, withError{0};
};

// NextObject through the answered-later call; its continuation runs on a
// response worker, so it only hands the result over.
NextResult<std::unique_ptr<ObjectDataOp>> nextLater(ObjectDataOp& o) {
  auto answer = std::make_shared<std::promise<NextResult<std::unique_ptr<ObjectDataOp>>>>();
  auto got = answer->get_future();
  o.NextObjectThen([answer](NextResult<std::unique_ptr<ObjectDataOp>> r) { answer->set_value(std::move(r)); });
  return got.get();
}

// Walks one object the way the restore job does; children go on the queue.
void walkOne(std::unique_ptr<ObjectDataOp> o, std::function<void(std::unique_ptr<ObjectDataOp>)> spawn,
             WalkStats& st, bool later) {
  ++st.objects;
  if (!o->Error().empty()) ++st.withError;
  bool failed = false;
  for (;;) {
    auto a = o->NextAttribute();
    if (a.Err) {
      failed = true;
      break;
    }
    if (a.Done) break;
    EXPECT_EQ(a.Value.Path, o->Path());
    ++st.attrs;
  }
  if (o->SyncMethod() == "Folder") {
    EXPECT_FALSE(o->FolderInitDone());
    for (;;) {
      auto c = later ? nextLater(*o) : o->NextObject();
      if (c.Err) {
        failed = true;
        break;
      }
      if (c.Done) break;
      spawn(std::move(c.Value));
    }
    // Done after all children: the spawner counts this folder's children.
    return;
  }
  for (;;) {
    auto b = o->NextBlock();
    if (b.Err) {
      failed = true;
      break;
    }
    if (b.Done) break;
    EXPECT_EQ(b.Value->Slice().size(), b.Value->Length());
    if (b.Value->Length() == 0) {
      EXPECT_EQ(b.Value->BlockType(), "Zero");
    }
    EXPECT_FALSE(b.Value->FreeMem());
    EXPECT_FALSE(b.Value->CleanupAndCheckpoint(failed));
    ++st.blocks;
  }
  if (failed) ++st.errors;
  EXPECT_FALSE(o->Done(failed));
}

// Walks the whole tree from `threads` threads; folders are done once their
// children are (tracked per folder).
void walk(std::unique_ptr<ObjectDataOp> root, int threads, WalkStats& st,
          std::function<void(int)> onObject = nullptr, bool later = false) {
  struct Node {
    std::unique_ptr<ObjectDataOp> obj;
    std::shared_ptr<Node> parent;
    std::atomic<int> pending{1};  // itself, plus children not yet done
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Node>> queue;
  int active = 0;
  bool finished = false;
  std::function<void(std::shared_ptr<Node>)> release = [&](std::shared_ptr<Node> n) {
    while (n && --n->pending == 0) {
      if (n->obj && n->obj->SyncMethod() == "Folder") {
        EXPECT_FALSE(n->obj->Done(false));
      }
      n = n->parent;
    }
  };
  auto rootNode = std::make_shared<Node>();
  rootNode->obj = std::move(root);
  queue.push_back(rootNode);
  // walkOne takes the object; folders keep theirs for their later Done.
  auto folderAware = [&] {
    for (;;) {
      std::shared_ptr<Node> n;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !queue.empty() || finished; });
        if (queue.empty()) return;
        n = queue.front();
        queue.pop_front();
        ++active;
      }
      if (onObject) onObject(st.objects.load());
      bool folder = n->obj->SyncMethod() == "Folder";
      auto spawn = [&](std::unique_ptr<ObjectDataOp> child) {
        auto c = std::make_shared<Node>();
        c->obj = std::move(child);
        c->parent = n;
        ++n->pending;
        std::lock_guard l(mu);
        queue.push_back(c);
        cv.notify_one();
      };
      if (folder) {
        // Borrow the folder for its walk; the node keeps it for Done.
        struct borrowed : ObjectDataOp {
          ObjectDataOp* o;
          explicit borrowed(ObjectDataOp* p) : o(p) {}
          uint64_t DUSize() override { return o->DUSize(); }
          kit::Error Done(bool w) override { return o->Done(w); }
          bool Dummy() override { return o->Dummy(); }
          std::string Error() override { return o->Error(); }
          kit::Error FolderInitDone() override { return o->FolderInitDone(); }
          int64_t Mtime() override { return o->Mtime(); }
          NextResult<AttrObj> NextAttribute() override { return o->NextAttribute(); }
          NextResult<std::unique_ptr<BlockDataOp>> NextBlock() override { return o->NextBlock(); }
          NextResult<std::unique_ptr<ObjectDataOp>> NextObject() override { return o->NextObject(); }
          void NextObjectThen(NextObjectDone t) override { o->NextObjectThen(std::move(t)); }
          std::string Path() override { return o->Path(); }
          bool Resume() override { return o->Resume(); }
          uint64_t Size() override { return o->Size(); }
          std::string_view StatAttr() override { return o->StatAttr(); }
          std::string SyncMethod() override { return o->SyncMethod(); }
        };
        walkOne(std::make_unique<borrowed>(n->obj.get()), spawn, st, later);
      } else {
        walkOne(std::move(n->obj), spawn, st, later);
      }
      release(n);
      std::lock_guard l(mu);
      --active;
      if (queue.empty() && active == 0) finished = true;
      cv.notify_all();
    }
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(folderAware);
  for (auto& t : ts) t.join();
}

class ReadWalkTest : public ReadTest, public ::testing::WithParamInterface<bool> {};

// Children asked for with the waiting call and with the answered-later one.
TEST_P(ReadWalkTest, RestoreWalkFromEightThreadsGivesEverythingBack) {
  fakevelmar::script_restore_tree(tree());
  auto r = open();
  auto rs = restore(*r);
  auto root = rs->Start({{"/"}, {"*"}, {}});
  ASSERT_TRUE(root.ok()) << root.error().Text();
  EXPECT_EQ((*root)->Path(), "/");
  WalkStats st;
  walk(std::move(*root), 8, st, nullptr, GetParam());
  EXPECT_EQ(st.objects, 24);  // root, 3 folders, 20 files
  EXPECT_EQ(st.errors, 0);
  EXPECT_EQ(st.withError, 1);  // the object with its error was handed on
  EXPECT_EQ(st.blocks, 19 * 2 - 2 + 3);
  auto led = fakevelmar::restore_ledger();
  EXPECT_EQ(led.done_object.size(), 24u);
  for (const auto& [path, n] : led.done_object) EXPECT_EQ(n, 1) << path;
  EXPECT_EQ(led.folder_init_done.size(), 4u);  // the root too
  EXPECT_EQ(led.block_bytes_charged, 0u);
  EXPECT_FALSE(rs->Close());
}

INSTANTIATE_TEST_SUITE_P(NextObject, ReadWalkTest, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "AnsweredLater" : "Waiting"; });

TEST_F(ReadTest, AbortMidwayThenDrainGivesEverythingBack) {
  fakevelmar::script_restore_tree(tree());
  auto r = open();
  auto rs = restore(*r);
  auto root = rs->Start({{"/"}, {"*"}, {}});
  ASSERT_TRUE(root.ok());
  std::atomic<bool> aborted{false};
  WalkStats st;
  walk(std::move(*root), 8, st, [&](int seen) {
    if (seen >= 10 && !aborted.exchange(true)) std::thread([&] { rs->Abort(); }).join();
  });
  EXPECT_TRUE(aborted);
  EXPECT_EQ(fakevelmar::journal_of("abort_restore").size(), 1u);
  auto led = fakevelmar::restore_ledger();
  for (const auto& [path, n] : led.done_object) EXPECT_EQ(n, 1) << path;
  EXPECT_EQ(led.block_bytes_charged, 0u);
  EXPECT_FALSE(rs->Close());
}

TEST_F(ReadTest, UseAfterDoneIsRefusedWithoutAnEngineCall) {
  auto root = node("/", true);
  auto file = node("/f");
  file.blocks = {"abc"};
  root.children.push_back(file);
  fakevelmar::script_restore_tree(root);
  auto r = open();
  auto rs = restore(*r);
  auto rootObj = rs->Start({{"/"}, {"*"}, {}});
  ASSERT_TRUE(rootObj.ok());
  auto child = (*rootObj)->NextObject();
  ASSERT_FALSE(child.Err);
  ASSERT_FALSE(child.Done);
  auto blk = child.Value->NextBlock();
  ASSERT_FALSE(blk.Err);
  EXPECT_FALSE(blk.Value->FreeMem());
  auto again = blk.Value->FreeMem();
  ASSERT_NE(lerr(again), nullptr);
  EXPECT_EQ(lerr(again)->Code, 400);
  EXPECT_FALSE(blk.Value->CleanupAndCheckpoint(false));
  EXPECT_FALSE(child.Value->Done(false));

  size_t before = exports().size();  // the dispatcher's own polling aside
  for (kit::Error e : {child.Value->Done(false), child.Value->FolderInitDone(), child.Value->NextBlock().Err,
                       child.Value->NextObject().Err, nextLater(*child.Value).Err,
                       child.Value->NextAttribute().Err}) {
    ASSERT_NE(lerr(e), nullptr);
    EXPECT_EQ(lerr(e)->Code, 400);
  }
  EXPECT_EQ(child.Value->Path(), "");  // readers read as empty
  EXPECT_EQ(exports().size(), before);

  EXPECT_FALSE((*rootObj)->FolderInitDone());
  EXPECT_EQ(lerr((*rootObj)->FolderInitDone())->Code, 400);
  EXPECT_TRUE((*rootObj)->NextObject().Done);
  EXPECT_FALSE((*rootObj)->Done(false));
  EXPECT_FALSE(rs->Close());
}

TEST_F(ReadTest, EstimateWithAndWithoutDistribution) {
  auto r = open();
  auto rs = restore(*r);
  fakevelmar::script_estimate({100, 7, 2, {}});
  auto e = rs->Estimate({"/"}, {});
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->Size, 100u);
  EXPECT_EQ(e->FileCount, 7u);
  EXPECT_EQ(e->FolderCount, 2u);
  EXPECT_THAT(e->FileDistribution, IsEmpty());

  fakevelmar::script_estimate({100, 7, 2, {{{1024, 50, 3}}, {{4096, 50, 4}}}});
  e = rs->Estimate({"/"}, {1024, 4096});
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->FileDistribution.size(), 2u);
  EXPECT_EQ(e->FileDistribution[1].KeyRange, 4096u);
  EXPECT_EQ(e->FileDistribution[1].FileCountStat, 4u);

  fakevelmar::script_export("restore_estimate", {{}, fakevelmar::EngineError{100001, "no", false}});
  e = rs->Estimate({"/"}, {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(fakevelmar::journal_of("free_rst_est_stat_obj").size(), 2u);
  EXPECT_FALSE(rs->Close());
}

TEST_F(ReadTest, CheckpointFileNames) {
  struct Case {
    int8_t mode;
    std::string want;
  };
  for (const Case& c : {Case{0, "/var/ckpt/job-9"}, Case{3, ""}, Case{7, "/var/ckpt/job-9"}}) {
    SCOPED_TRACE(int(c.mode));
    auto r = open();
    auto rs = restore(*r, c.mode);
    EXPECT_EQ(rs->GetCheckpointFileName(), c.want);
    EXPECT_FALSE(rs->Close());
  }
  // On a closed dispatcher: the empty text, and the cause at error level.
  auto r = open();
  auto rs = restore(*r);
  r->Disp().Close();
  EXPECT_EQ(rs->GetCheckpointFileName(), "");
  EXPECT_THAT(messages(), ::testing::Contains("Failed to get restore checkpoint file name"));
  rs.reset();  // its close cannot be sent any more
  r->Close();
  // The restore handle could not be closed through the closed dispatcher.
  before_.clear();
  for (const auto& l : fakevelmar::leaks())
    if (l.find("Restore") != std::string::npos) before_.push_back(l);
}

// ---------------------------------------------------------------------------
// Listing and the rebuild stream

TEST_F(ReadTest, RootListingOfAReadAndABackupSource) {
  fakevelmar::script_root_listing({{"/", {}}, {"/set-1", {{"k", "v"}}}});
  auto r = open();
  auto page = r->GetListObjectsOp()->ListRootDir();
  ASSERT_TRUE(page.ok()) << page.error().Text();
  auto objs = (*page)->Slice();
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[1]->Path(), "/set-1");
  ASSERT_EQ(objs[1]->SliceAttrs().size(), 1u);
  EXPECT_EQ(objs[1]->SliceAttrs()[0]->AttrBuf(), "v");
  (*page)->Done();
  (*page)->Done();
  EXPECT_EQ(fakevelmar::journal_of("free_qn_objects").size(), 1u);
  auto j = fakevelmar::journal_of("read_fetch_qn_objects_with_attrs");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_THAT(j[0].args, HasSubstr("\"/\""));
}

TEST_F(ReadTest, EmptyPageGivesAnEmptySlice) {
  auto r = open();
  auto page = r->GetListObjectsOp()->ListRootDir();
  ASSERT_TRUE(page.ok());
  EXPECT_THAT((*page)->Slice(), IsEmpty());
  (*page)->Done();
}

TEST_F(ReadTest, RebuildStreamHandsOnObjectsAndGivesTheEndBack) {
  fakevelmar::ObjectRecord a{"/a", "FileBlob", 3, {{"x", "1"}}, "", false, 0, "", "", {}};
  fakevelmar::ObjectRecord b{"/b", "Folder", 0, {}, "cks", true, 0, "", "", {}};
  fakevelmar::script_rebuild_stream({a, b});
  fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
  BackupParams bp;
  bp.Host = "https://127.0.0.1:1";
  bp.Session = {"refresh-secret", "session-1"};
  bp.WorkloadType = 11;
  bp.IOThreads = 2;
  bp.BlockingThreads = 3;
  bp.IPCChannelCap = 200;
  bp.Logger = NewStdoutLogger();
  bp.ServiceLogger = log_;
  auto bk = NewBackup(bp);
  ASSERT_TRUE(bk.ok()) << bk.error().Text();
  ASSERT_TRUE((*bk)->Start().ok());
  auto m = (*bk)->InitMap({HCacheType::SQLITEHCACHE, "/tmp/hc"}, {"*"}, false);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  auto rx = m->Receiver;
  std::vector<std::string> paths;
  for (;;) {
    auto n = rx->NextObject();
    ASSERT_FALSE(n.Err);
    if (n.Done) break;
    paths.push_back(n.Obj->Path());
    if (n.Obj->Path() == "/b") {
      EXPECT_EQ(n.Obj->GetBlobChecksum().first, "cks");
      EXPECT_TRUE(n.Obj->IsUncommitted());
    } else {
      EXPECT_EQ(n.Obj->GetBlobChecksum().first, "");  // empty checksum: no bytes, no error
      EXPECT_FALSE(n.Obj->GetBlobChecksum().second);
    }
    n.Obj->Done(n.Obj->Path() == "/b");
    n.Obj->Done(true);  // once only
  }
  EXPECT_THAT(paths, ElementsAre("/a", "/b"));
  EXPECT_EQ(fakevelmar::live_object_records(), 0);
  EXPECT_EQ(fakevelmar::journal_of("free_qn_object").size(), 3u);  // two objects and the end record
  EXPECT_EQ(fakevelmar::journal_of("free_object_receiver").size(), 1u);
  EXPECT_TRUE(rx->NextObject().Done);  // nothing more is asked
  EXPECT_EQ(fakevelmar::journal_of("get_next_list_obj").size(), 3u);
  rx.reset();
  m->Receiver.reset();
  (*bk)->Close();
}

// ---------------------------------------------------------------------------
// Network check

class NetCheckTest : public ReadTest {
 protected:
  NetworkCheckParams ncParams() {
    NetworkCheckParams p;
    p.Host = "https://127.0.0.1:1";
    p.JobID = 3;
    p.Logger = NewStdoutLogger();
    p.ServiceLogger = log_;
    return p;
  }
};

TEST_F(NetCheckTest, OpensItsDispatcherAndAnswersOkWithoutTargets) {
  auto n = NewNetworkCheck(ncParams());
  ASSERT_TRUE(n.ok()) << n.error().Text();
  auto j = fakevelmar::journal_of("new_dispatcher");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_THAT(j[0].args, HasSubstr("\"network_check\""));
  auto meta = (*n)->CheckMetaConnectivity();
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  EXPECT_EQ(meta->Status, "ok");
  auto data = (*n)->CheckDataConnectivity();
  ASSERT_TRUE(data.ok());
  EXPECT_THAT(*data, IsEmpty());
  (*n)->Close();
  EXPECT_EQ(fakevelmar::journal_of("free_connectivity_info").size(), 1u);
  EXPECT_EQ(fakevelmar::journal_of("close_network_check").size(), 1u);
}

TEST_F(NetCheckTest, ThreeTargetsWithTheSecondFailing) {
  fakevelmar::fail_network_target("https://b", {100095, "unreachable", false});
  fakevelmar::fail_network_meta(fakevelmar::EngineError{100094, "meta down", true});
  auto p = ncParams();
  p.TargetStores = {{"https://a", "aws_s3"}, {"https://b", "azure_blob"}, {"https://c", "tarn_hold"}};
  auto n = NewNetworkCheck(p);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  auto meta = (*n)->CheckMetaConnectivity();
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->Status, "failed");
  ASSERT_NE(lerr(meta->Err), nullptr);
  EXPECT_EQ(lerr(meta->Err)->Code, 100094);
  EXPECT_TRUE(lerr(meta->Err)->AbortHint);
  auto data = (*n)->CheckDataConnectivity();
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->size(), 3u);
  EXPECT_EQ((*data)[0].URL, "https://a");
  EXPECT_EQ((*data)[0].Result.Status, "ok");
  EXPECT_EQ((*data)[1].URL, "https://b");
  EXPECT_EQ((*data)[1].Type, "azure_blob");
  EXPECT_EQ((*data)[1].Result.Status, "failed");
  EXPECT_EQ(lerr((*data)[1].Result.Err)->Code, 100095);
  EXPECT_EQ((*data)[2].Result.Status, "ok");
  (*n)->Close();
}

TEST_F(NetCheckTest, FilteringOffHandsNoListsToTheEngine) {
  auto p = ncParams();
  p.NetworkParams.useNWFiltering = false;
  p.NetworkParams.nwblacklist = {"eth9"};
  p.NetworkParams.nwwhitelist = {"wlan0"};
  auto n = NewNetworkCheck(p);
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(fakevelmar::journal_of("network_check_set_nwfilter_params").empty());
  (*n)->Close();
}

TEST_F(NetCheckTest, FailedOpeningClosesItsDispatcher) {
  fakevelmar::script_export("new_network_check", {{}, fakevelmar::EngineError{100001, "refused", false}});
  auto n = NewNetworkCheck(ncParams());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(fakevelmar::journal_of("close_dispatcher").size(), 1u);
}

// ---------------------------------------------------------------------------
// Proxy-token loop

class ProxyLoopTest : public ReadTest {
 protected:
  void SetUp() override {
    ReadTest::SetUp();
    fakevelmar::use_token_queue();
  }
  ReadParams withProviders() {
    auto p = params();
    p.Proxy.Proxies = {{"http", "proxy.local:3128", "", "", false}};
    p.Proxy.ntlmAuthInt = ntlm_;
    p.Proxy.kerbAuthInt = kerb_;
    return p;
  }
  // Waits (bounded) until the engine received `n` answers.
  std::vector<fakevelmar::TokenAnswer> answers(size_t n) {
    for (int i = 0; i < 2000 && fakevelmar::token_answers().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fakevelmar::token_answers();
  }
  std::shared_ptr<testing::MemNtlm> ntlm_ = std::make_shared<testing::MemNtlm>();
  std::shared_ptr<testing::MemKerb> kerb_ = std::make_shared<testing::MemKerb>();
};

TEST_F(ProxyLoopTest, AnswersEveryTokenTypeAndEndsWithTheSession) {
  auto r = open(withProviders());
  ASSERT_TRUE(r->ProxyLoopRunning());
  const std::string addr = "proxy.local:3128";
  fakevelmar::push_token_request({"NTLMNegotiate", "", "", addr});
  fakevelmar::push_token_request({"NTLMChallenge", "nch", "ncookie", addr});
  fakevelmar::push_token_request({"KRBNegotiate", "", "", addr});
  fakevelmar::push_token_request({"KRBChallenge", "kch", "kcookie", addr});
  fakevelmar::push_token_request({"Basic", "c", "k", addr});
  auto got = answers(5);
  ASSERT_EQ(got.size(), 5u);
  std::map<std::string, fakevelmar::TokenAnswer> byType;
  for (const auto& a : got) byType[a.type] = a;
  EXPECT_EQ(byType["NTLMNegotiate"].response, "ntlm-neg(" + addr + ")");
  EXPECT_EQ(byType["NTLMNegotiate"].cookie, "ntlm-cookie");
  EXPECT_EQ(byType["NTLMNegotiate"].gssapi, "");
  EXPECT_EQ(byType["NTLMChallenge"].response, "ntlm-auth(nch,ncookie," + addr + ")");
  EXPECT_EQ(byType["NTLMChallenge"].cookie, "");
  EXPECT_EQ(byType["KRBNegotiate"].response, "krb-neg(" + addr + ")");
  EXPECT_EQ(byType["KRBNegotiate"].gssapi, "krb-gssapi");
  EXPECT_EQ(byType["KRBNegotiate"].cookie, "krb-cookie");
  EXPECT_EQ(byType["KRBChallenge"].response, "krb-auth(kch,kcookie," + addr + ")");
  EXPECT_EQ(byType["Basic"].response, "");
  EXPECT_EQ(byType["Basic"].gssapi, "");
  EXPECT_EQ(byType["Basic"].cookie, "");

  r->Close();
  EXPECT_EQ(fakevelmar::journal_of("free_proxy_auth_handler").size(), 1u);
  auto msgs = messages();
  EXPECT_THAT(msgs, ::testing::Contains("proxy auth loop started"));
  EXPECT_THAT(msgs, ::testing::Contains("proxy auth loop exiting"));
  EXPECT_THAT(msgs, ::testing::Contains("proxy auth loop stopped"));
  EXPECT_LT(indexOf(msgs, "proxy auth loop exiting"), indexOf(msgs, "proxy auth loop stopped"));
  for (const auto& m : msgs) EXPECT_THAT(m, ::testing::Not(HasSubstr("did not finish")));
  for (const auto& l : log_->Records())
    if (l.Get("message") == "proxy auth loop exiting") {
      EXPECT_THAT(l.Get("error"), HasSubstr("ProxyAuthToken Channel dropped."));
    }
  // Secrets never reach a line.
  for (const auto& l : log_->Records()) {
    EXPECT_THAT(l.Text(), ::testing::Not(HasSubstr("ncookie")));
    EXPECT_THAT(l.Text(), ::testing::Not(HasSubstr("kch")));
    EXPECT_THAT(l.Text(), ::testing::Not(HasSubstr("ntlm-neg")));
  }
}

TEST_F(ProxyLoopTest, FailingKerberosProviderAnswersEmpty) {
  kerb_->fail = true;
  auto r = open(withProviders());
  fakevelmar::push_token_request({"KRBChallenge", "kch", "kcookie", "proxy.local:3128"});
  auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].response, "");
  r->Close();
  EXPECT_EQ(fakevelmar::journal_of("free_proxy_auth_handler").size(), 1u);
}

TEST_F(ProxyLoopTest, OneProviderOnlySetsUpNoLoop) {
  auto p = withProviders();
  p.Proxy.kerbAuthInt = nullptr;
  auto r = open(p);
  EXPECT_FALSE(r->ProxyLoopRunning());
  EXPECT_TRUE(fakevelmar::journal_of("set_token_auth_supported_rd").empty());
  EXPECT_TRUE(fakevelmar::journal_of("get_auth_token").empty());
}

TEST_F(ProxyLoopTest, NetworkCheckAndBackupStartTheLoopToo) {
  NetworkCheckParams np;
  np.Host = "https://127.0.0.1:1";
  np.Logger = NewStdoutLogger();
  np.ServiceLogger = log_;
  np.Proxy = withProviders().Proxy;
  auto n = NewNetworkCheck(np);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_TRUE((*n)->ProxyLoopRunning());
  fakevelmar::push_token_request({"NTLMNegotiate", "", "", "proxy.local:3128"});
  EXPECT_EQ(answers(1).size(), 1u);
  (*n)->Close();

  BackupParams bp;
  bp.Host = "https://127.0.0.1:1";
  bp.Session = {"refresh-secret", "session-1"};
  bp.WorkloadType = 11;
  bp.IOThreads = 2;
  bp.BlockingThreads = 3;
  bp.IPCChannelCap = 200;
  bp.Logger = NewStdoutLogger();
  bp.ServiceLogger = log_;
  bp.Proxy = withProviders().Proxy;
  auto b = NewBackup(bp);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_TRUE((*b)->ProxyLoopRunning());
  fakevelmar::push_token_request({"KRBNegotiate", "", "", "proxy.local:3128"});
  EXPECT_EQ(answers(2).size(), 2u);
  (*b)->Close();
  EXPECT_EQ(fakevelmar::journal_of("free_proxy_auth_handler").size(), 2u);
}

}  // namespace
}  // namespace lumarc
