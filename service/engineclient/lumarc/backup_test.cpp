// The engine backup session against the fake libvelmar: opening and closing,
// the snapshot, buffers, files, checksums, attributes, the engine's counters,
// the conflict-checker handle, and one whole backup that must leave no
// engine object behind.

#include "lumarc/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "conflictchecker/errors.h"
#include "control.h"
#include "kit/clock.h"
#include "svctest/capturing_logger.h"

namespace lumarc {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const LumarcError* lerr(const kit::Error& e) { return dynamic_cast<const LumarcError*>(e.Get()); }

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string sha(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

FileStat stat(uint64_t size, int64_t mtime = 0) {
  FileStat st;
  st.Size = size;
  st.Mtime = mtime;
  return st;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    log_ = std::make_shared<svctest::CapturingLogger>();
    before_ = fakevelmar::leaks();  // objects an earlier test had to leave behind
  }
  void TearDown() override {
    for (auto& b : sessions_) b->Close();
    sessions_.clear();
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    if (checkLeaks_) {
      EXPECT_EQ(fakevelmar::leaks(), before_);
    }
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  BackupParams params() {
    BackupParams p;
    p.Host = "https://127.0.0.1:1";
    p.StorageID = 4;
    p.CSetID = 5;
    p.Session = {"refresh-secret", "session-1"};
    p.TenantID = "tenant";
    p.WorkloadType = 11;
    p.FailedOpLimit = 100;
    p.IOThreads = 2;
    p.BlockingThreads = 3;
    p.IPCChannelCap = 200;
    p.JobID = 9;
    p.Logger = NewStdoutLogger();
    p.LogOptions = {"info", true};
    p.ServiceLogger = log_;
    return p;
  }
  std::shared_ptr<Backup> open(BackupParams p) {
    auto b = NewBackup(p);
    EXPECT_TRUE(b.ok()) << b.error().Text();
    if (!b.ok()) return nullptr;
    sessions_.push_back(*b);
    return *b;
  }
  std::shared_ptr<Backup> open() { return open(params()); }
  std::shared_ptr<Backup> started() {
    fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
    auto b = open();
    auto s = b->Start();
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return b;
  }
  static std::vector<std::string> exports() {
    std::vector<std::string> out;
    for (const auto& e : fakevelmar::journal()) out.push_back(e.export_name);
    return out;
  }
  // Statistics lines by their operation.
  std::vector<std::string> statsOps() {
    std::vector<std::string> out;
    for (const auto& l : log_->Records())
      if (l.Get("message") == kStatsMessage) out.push_back(l.Get("op"));
    return out;
  }
  static BufferPtr filled(Backup& b, std::string_view bytes) {
    auto buf = b.AllocMem(static_cast<uint32_t>(bytes.size()));
    EXPECT_TRUE(buf.ok()) << buf.error().Text();
    std::copy(bytes.begin(), bytes.end(), (*buf)->Capacity().begin());
    EXPECT_FALSE((*buf)->SetLen(bytes.size()));
    return std::move(*buf);
  }

  std::shared_ptr<svctest::CapturingLogger> log_;
  std::vector<std::shared_ptr<Backup>> sessions_;
  bool checkLeaks_ = true;
  std::vector<std::string> before_;
};

// ---------------------------------------------------------------------------
// Opening and closing

TEST_F(Session, OpensInOrderAndGivesTheParameterObjectBack) {
  auto b = open();
  b->Close();
  auto calls = exports();
  std::vector<std::string> order = {"get_stdout_logger", "init_logger",  "new_dispatcher", "new_session",
                                    "new_backup_params", "set_mem_limit", "new_backup",     "free_backup_params",
                                    "close_backup",      "shutdown_dispatcher", "close_dispatcher"};
  std::vector<std::string> seen;
  for (const auto& c : calls)
    if (std::find(order.begin(), order.end(), c) != order.end()) seen.push_back(c);
  EXPECT_EQ(seen, order);
  EXPECT_THAT(fakevelmar::journal_of("new_dispatcher").at(0).args, HasSubstr("operation=\"backup\""));
  EXPECT_THAT(fakevelmar::journal_of("new_dispatcher").at(0).args, HasSubstr("io_threads=2, blocking_threads=3, cap=200"));
  // The statistics loop ran from the opening to Close.
  EXPECT_EQ(statsOps(), (std::vector<std::string>{"init", "exit"}));
}

TEST_F(Session, AFailedOpeningLeavesNothingOpen) {
  struct Case {
    const char* name;
    std::function<void(BackupParams&)> spoil;
    int64_t code;
  };
  const Case cases[] = {
      {"workload without a name", [](BackupParams& p) { p.WorkloadType = 30; }, ErrLumarcClient},
      {"engine refuses the session",
       [](BackupParams&) {
         fakevelmar::Script s;
         s.error = fakevelmar::EngineError{100094, "ServiceUnavailable", true};
         fakevelmar::script_export("new_backup", s);
       },
       ErrServiceUnavailable},
      {"zero byte in the host", [](BackupParams& p) { p.Host = std::string("h\0x", 3); }, ErrLumarcClient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevelmar::reset();
    auto p = params();
    c.spoil(p);
    auto b = NewBackup(p);
    ASSERT_FALSE(b.ok());
    ASSERT_NE(lerr(b.error()), nullptr) << b.error().Text();
    EXPECT_EQ(lerr(b.error())->Errcode(), c.code);
    EXPECT_EQ(fakevelmar::leaks(), before_);
    EXPECT_EQ(fakevelmar::journal_of("close_dispatcher").size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Snapshot

TEST_F(Session, StartReadsResyncTextsInAnyCaseAndRefusesUnknownOnes) {
  struct Case {
    const char* mode;
    const char* stage;
    const char* error;  // null: accepted
    ResyncMode wantMode;
    ResyncStage wantStage;
  };
  const Case cases[] = {
      {"FuLL", "MapResync", nullptr, ResyncMode::ResyncModeFull, ResyncStage::MapResyncStage},
      {"part", "", nullptr, ResyncMode::ResyncModePart, ResyncStage::EmptyStage},
      {"sideways", "done", "invalid resync mode received from quennar", {}, {}},
      {"off", "nowhere", "invalid resync stage received from quennar", {}, {}},
  };
  auto b = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fakevelmar::script_start_snapshot({"snap-7", "SHA-1", c.mode, c.stage, true});
    size_t freed = fakevelmar::journal_of("free_start_snapshot_info").size();
    auto s = b->Start();
    EXPECT_EQ(fakevelmar::journal_of("free_start_snapshot_info").size(), freed + 1);
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), c.error);
      EXPECT_EQ(lerr(s.error())->Errcode(), ErrLumarcClient);
      EXPECT_TRUE(lerr(s.error())->IsAbortHint());
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->SnapId, "snap-7");
    EXPECT_EQ(s->ChecksumAlgo, "SHA-1");
    EXPECT_EQ(s->ResyncInfo.Mode, c.wantMode);
    EXPECT_EQ(s->ResyncInfo.Stage, c.wantStage);
    EXPECT_TRUE(s->ResyncInfo.CacheResync);
  }
}

TEST_F(Session, CommitV3CopiesTheRecordAndHandsOverTagsAndEvents) {
  auto b = started();
  fakevelmar::script_commit_snapshot({"snap-1", "nightly"});
  auto c = b->CommitV3(1700000000, -3600, {"t1", "t2"}, {{"ev", "bytes"}});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->SnapId, "snap-1");
  EXPECT_EQ(c->Name, "nightly");
  auto commits = fakevelmar::commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].custom_ts, 1700000000);
  EXPECT_EQ(commits[0].utc_offset, -3600);
  EXPECT_THAT(commits[0].tags, ElementsAre("t1", "t2"));
  EXPECT_EQ(commits[0].event_attrs, (std::map<std::string, std::string>{{"ev", "bytes"}}));

  fakevelmar::Script fail;
  fail.error = fakevelmar::EngineError{100023, "Avoidable", false};
  fakevelmar::script_export("commit_backup", fail);
  auto f = b->CommitV3(0, 0, {}, {});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(lerr(f.error())->Errcode(), ErrAvoidable);
}

TEST_F(Session, EndWithTheEngineFailingStillLogsAndShutsTheCheckerDown) {
  auto b = started();
  auto cc = b->GetConflictCheckOp();
  fakevelmar::Script fail;
  fail.error = fakevelmar::EngineError{100100, "SessionAlreadyEnded", true};
  fakevelmar::script_export("end_session", fail);
  kit::Error err = b->End(1);
  ASSERT_TRUE(err);
  EXPECT_EQ(lerr(err)->Errcode(), ErrSessionAlreadyEnded);
  EXPECT_THAT(statsOps(), Contains("End"));
  // The old handle's checker is shut down; the session makes a new one.
  auto r = cc->OpenOp("/a", ConflictCheckOperation::FileChange);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(lerr(r.error())->Errcode(), ErrConflictCheck);
  EXPECT_EQ(r.error().Unwrap().Text(), "conflict checker is already shutdown");
  auto fresh = b->GetConflictCheckOp();
  EXPECT_NE(fresh, cc);
  EXPECT_TRUE(fresh->OpenOp("/a", ConflictCheckOperation::FileChange).ok());
  EXPECT_FALSE(b->Abort());
  EXPECT_THAT(statsOps(), Contains("Abort"));
}

// ---------------------------------------------------------------------------
// Attributes, counters and settings

TEST_F(Session, ChangeSetAttributesComeInPages) {
  auto b = open();
  fakevelmar::set_cset_page_size(2);
  ASSERT_FALSE(b->SetCSetAttr({{"a", "1"}, {"b", "22"}, {"c", std::string("\0\x01", 2)}}));
  auto first = b->GetCSetAttr({"a", "b", "c", "absent"}, "");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_EQ(first->AttrInfoList.size(), 2u);
  EXPECT_EQ(first->AttrInfoList[0].AttrID, "a");
  EXPECT_EQ(first->AttrInfoList[1].AttrBuf.str(), "22");
  ASSERT_FALSE(first->NextPageToken().empty());
  auto second = b->GetCSetAttr({"a", "b", "c", "absent"}, first->NextPageToken());
  ASSERT_TRUE(second.ok()) << second.error().Text();
  ASSERT_EQ(second->AttrInfoList.size(), 1u);
  EXPECT_EQ(second->AttrInfoList[0].AttrBuf.str(), std::string("\0\x01", 2));
  EXPECT_TRUE(second->NextPageToken().empty());
  EXPECT_EQ(fakevelmar::journal_of("backup_free_paginated_attr_vec").size(), 2u);
}

TEST_F(Session, RootListingIsOnePageGivenBackOnce) {
  auto b = open();
  fakevelmar::script_root_listing({{"/", {}}, {"/set-a", {{"o", "1"}, {"l", "list"}}}});
  auto page = b->GetListObjectsOp()->ListRootDir();
  ASSERT_TRUE(page.ok()) << page.error().Text();
  auto objs = (*page)->Slice();
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0]->Path(), "/");
  EXPECT_EQ(objs[1]->Path(), "/set-a");
  auto attrs = objs[1]->SliceAttrs();
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0]->AttrId(), "l");
  EXPECT_EQ(attrs[0]->AttrBuf(), "list");
  auto args = fakevelmar::journal_of("backup_fetch_qn_objects_with_attrs").at(0).args;
  EXPECT_THAT(args, HasSubstr("path=\"/\""));
  EXPECT_THAT(args, HasSubstr("resync=true, limit=0"));
  EXPECT_THAT(args, HasSubstr("recurse=false, fetch_uncommitted=true"));
  (*page)->Done();
  (*page)->Done();
  EXPECT_EQ(fakevelmar::journal_of("free_qn_objects").size(), 1u);
}

TEST_F(Session, StatsFillEveryCounterAndCopyBothLists) {
  auto b = open();
  ::BackupStats s{};
  uint64_t v = 1;
  s.num_qnapi_nw_retry = static_cast<uint32_t>(v++);
  s.qnapi_nw_retry_duration = v++;
  s.num_s3api_nw_retry = static_cast<uint32_t>(v++);
  for (uint64_t* f : {&s.s3api_nw_retry_duration, &s.data_transferred_to_cloud, &s.data_transferred_to_cache,
                      &s.src_data_transferred_to_cloud, &s.src_data_transferred_to_cache, &s.hc_deduped_size,
                      &s.probe_deduped_size, &s.upload_deduped_size, &s.failed_blocks_on_cloud,
                      &s.failed_blocks_on_cache, &s.failed_blocks_on_quennar, &s.bag_count, &s.blocks_bagged_count,
                      &s.src_bytes_bagged, &s.comp_bytes_bagged, &s.qn_bytes_inbound, &s.s3_bytes_inbound,
                      &s.kw_bytes_inbound, &s.qn_bytes_outbound, &s.s3_bytes_outbound, &s.kw_bytes_outbound,
                      &s.hc_rebuild_block_bmaps_write_elapsed, &s.hc_rebuild_blob_bmaps_write_elapsed,
                      &s.hc_rebuild_block_bmaps_written, &s.hc_rebuild_blob_bmaps_written,
                      &s.hc_rebuild_fetch_elapsed, &s.hc_rebuild_fetch_count, &s.hc_rebuild_objects_received,
                      &s.hc_rebuild_bmaps_received, &s.smap_rebuild_objects_written, &s.smap_rebuild_objects_sent,
                      &s.checkpoint_disk_write_elapsed})
    *f = v++;
  fakevelmar::set_backup_stats(s, {{"Dedup", 5}, {"Fixed", 6}, {"Dedup", 7}}, {"en0", "utun3"});
  BackupStats got = b->GetStats();
  const std::vector<uint64_t> want = {
      got.NumQNApiNetworkRetries, got.QNApiNetworkRetryDuration, got.NumS3ApiNetworkRetries,
      got.S3ApiNetworkRetryDuration, got.DataTransferred, got.DataTransferredKW, got.SrcDataTransferredToCloud,
      got.SrcDataTransferredToKW, got.HcacheDeduped, got.ProbeDeduped, got.UploadDeduped, got.FailedBlocksOnCloud,
      got.FailedBlocksOnKW, got.FailedBlocksOnQuennar, got.BagCount, got.BlocksBaggedCount, got.SrcBytesBagged,
      got.CompBytesBagged, got.QNBytesTransferedInbound, got.S3BytesTransferedInbound, got.KWBytesTransferedInbound,
      got.QNBytesTransferedOutbound, got.S3BytesTransferedOutbound, got.KWBytesTransferedOutbound,
      got.HcRebuildBlockBMapsWriteElapsed, got.HcRebuildBlobBMapsWriteElapsed, got.HcRebuildBlockBMapsWritten,
      got.HcRebuildBlobBMapsWritten, got.HcRebuildFetchElapsed, got.HcRebuildFetchCount,
      got.HcRebuildObjectsReceived, got.HcRebuildBMapsReceived, got.SmapRebuildObjectsWritten,
      got.SmapRebuildObjectsSent, got.CheckpointDiskWriteElapsed};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], i + 1) << "counter " << i;
  EXPECT_EQ(got.ProbeDedupedSyncMethodMap, (std::map<std::string, uint64_t>{{"Dedup", 7}, {"Fixed", 6}}));
  EXPECT_THAT(got.InUseNWInterfacestats, ElementsAre("en0", "utun3"));
}

TEST_F(Session, RetryDurationsGoOverInMilliseconds) {
  auto b = open();
  struct Case {
    uint32_t seconds;
    const char* ms;
  };
  for (const Case& c : {Case{0, "duration=0"}, Case{1, "duration=1000"}, Case{4294967, "duration=4294967000"},
                        Case{4294968, "duration=4294967295"}}) {
    SCOPED_TRACE(c.seconds);
    ASSERT_FALSE(b->SetMetaRetryDuration(c.seconds));
    ASSERT_FALSE(b->SetDataRetryDuration(c.seconds));
    EXPECT_THAT(fakevelmar::journal_of("set_qn_retry_duration").back().args, HasSubstr(c.ms));
    EXPECT_THAT(fakevelmar::journal_of("set_cloud_retry_duration").back().args, HasSubstr(c.ms));
  }
}

TEST_F(Session, MaxSmallAttrSizeIsRefusedBeforeStart) {
  fakevelmar::set_max_small_attr_size(2048);
  fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
  auto b = open();
  auto before = b->GetMaxSmallAttrSize();
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(lerr(before.error())->Errcode(), ErrLumarcClient);
  EXPECT_THAT(fakevelmar::journal_of("get_max_small_attr_size"), IsEmpty());
  ASSERT_TRUE(b->Start().ok());
  auto after = b->GetMaxSmallAttrSize();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 2048u);
}

// ---------------------------------------------------------------------------
// Buffers and files

TEST_F(Session, BlobRefusesABufferOfAnotherSessionAndGivesItBackThere) {
  auto a = started();
  auto other = open();
  auto foreign = filled(*other, "xyz");
  kit::Error err = a->BackupBlobV2(std::move(foreign), "/x", FileStat{}, {}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Failed to parse passed buffer, path=/x");
  EXPECT_EQ(lerr(err)->Errcode(), ErrLumarcClient);
  EXPECT_EQ(fakevelmar::journal_of("free_mem").size(), 1u);
  EXPECT_THAT(fakevelmar::journal_of("backup_blob"), IsEmpty());

  // A refused path gives the session's own buffer back too.
  err = a->BackupBlobV2(filled(*a, "abc"), std::string("/a\0b", 4), FileStat{}, {}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(fakevelmar::journal_of("free_mem").size(), 2u);
}

TEST_F(Session, AnEmptyBlobTakesTheEmptyBufferOfAZeroSizeAllocation) {
  auto b = started();
  auto buf = b->AllocMem(0);
  ASSERT_TRUE(buf.ok()) << buf.error().Text();
  EXPECT_TRUE((*buf)->Slice().empty());
  EXPECT_FALSE(b->BackupBlobV2(std::move(*buf), "/empty", FileStat{}, {}, nullptr));
  auto blobs = fakevelmar::blobs();
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].path, "/empty");
  EXPECT_TRUE(blobs[0].bytes.empty());
  // One given back unused goes back without touching the engine's memory.
  auto unused = b->AllocMem(0);
  ASSERT_TRUE(unused.ok()) << unused.error().Text();
  b->FreeMem(std::move(*unused));
}

TEST_F(Session, AFileIsWrittenBlockByBlockThenCommittedAndClosed) {
  auto b = started();
  auto f = b->StartFile("/data/f.bin", stat(9), "Dedup");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  const std::string blocks[] = {"abc", "def", "ghi"};
  for (size_t i = 0; i < 3; ++i) ASSERT_FALSE((*f)->Write(i * 3, filled(*b, blocks[i])));
  ASSERT_FALSE((*f)->WriteAttributes({{"acl", {kit::Bytes("rw"), "aes"}}, {"xattr", {kit::Bytes("x"), ""}}}));
  ASSERT_FALSE((*f)->Commit(stat(9)));
  (*f)->Close();
  auto files = fakevelmar::files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "/data/f.bin");
  EXPECT_EQ(files[0].sync_method, "Dedup");
  ASSERT_EQ(files[0].blocks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(files[0].blocks[i].offset, i * 3);
    EXPECT_EQ(files[0].blocks[i].bytes, blocks[i]);
  }
  EXPECT_THAT(files[0].attr_writes, ElementsAre(ElementsAre("acl", "xattr")));
  EXPECT_TRUE(files[0].committed);
  EXPECT_TRUE(files[0].closed);
  EXPECT_THAT(fakevelmar::journal_of("free_mem"), IsEmpty());
}

TEST_F(Session, AWriteQueuedWhileTheDispatcherClosesGivesItsBufferBack) {
  auto b = started();
  auto f = b->StartFile("/f", FileStat{}, "Dedup");
  ASSERT_TRUE(f.ok());
  // Hold every request worker, queue one write, then close.
  class Hold : public LumarcRequest {
   public:
    explicit Hold(kit::Chan<kit::Unit> g) : gate(std::move(g)) {}
    uint64_t ReqID() const override { return 0; }
    void SetReqID(uint64_t) override {}
    kit::Error Submit() override {
      started.Send(kit::Unit{});
      gate.Recv();
      return nullptr;
    }
    kit::Chan<kit::Unit> gate;
    kit::Chan<kit::Unit> started{kRequestWorkers};
  };
  auto buf = filled(*b, "block");  // before the workers are held: allocation needs one
  kit::Chan<kit::Unit> gate(0);
  std::vector<std::shared_ptr<Hold>> holds;
  for (int i = 0; i < kRequestWorkers; ++i) {
    holds.push_back(std::make_shared<Hold>(gate));
    ASSERT_FALSE(b->Disp().SendAsync(holds.back()));
  }
  for (auto& h : holds) h->started.Recv();
  kit::Error werr;
  std::thread writer([&] { werr = (*f)->Write(0, std::move(buf)); });
  while (b->Disp().snapshot().ReqCh < 1) std::this_thread::yield();
  std::thread closer([&] { b->Disp().Close(); });
  // Once the dispatcher is closing, the held workers may go: they find the
  // close signal, and the queued write is answered instead of submitted.
  while (b->Disp().SendDetached([](uint64_t) {})) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.Close();
  writer.join();
  closer.join();
  ASSERT_TRUE(werr);
  EXPECT_EQ(werr.Text(), kDispatcherClosed);
  EXPECT_EQ(fakevelmar::journal_of("free_mem").size(), 1u);
  EXPECT_THAT(fakevelmar::journal_of("file_write"), IsEmpty());
  // Only the engine file stays: its close needs the dispatcher that is gone.
  b->Close();
  auto left = fakevelmar::leaks();
  for (const auto& l : before_) left.erase(std::find(left.begin(), left.end(), l));
  EXPECT_THAT(left, ElementsAre(HasSubstr("BackupFile")));
  checkLeaks_ = false;
}

TEST_F(Session, ABufferNeverGivenBackStallsTheNextAllocation) {
  auto p = params();
  p.MemLimit = 1;  // MiB
  auto b = open(p);
  auto held = b->AllocMem(1 << 20);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> done{false};
  std::thread t([&] {
    auto next = b->AllocMem(1 << 20);
    EXPECT_TRUE(next.ok());
    done = true;
  });
  // The second answer waits at the engine's limit until the first buffer is back.
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done.load());
  b->FreeMem(std::move(*held));
  t.join();
  EXPECT_TRUE(done.load());
}

TEST_F(Session, AnswersNobodyTookAfterAFailureGiveTheirEngineObjectsBack) {
  auto b = open();  // answer 1
  fakevelmar::Script held;
  held.hold = true;
  fakevelmar::script_export("alloc_mem", held);
  fakevelmar::script_export("start_file", held);
  kit::Error allocErr, fileErr;
  std::thread alloc([&] { allocErr = b->AllocMem(4096).error(); });
  std::thread file([&] { fileErr = b->StartFile("/f", FileStat{}, "Dedup").error(); });
  while (fakevelmar::journal_of("alloc_mem").empty() || fakevelmar::journal_of("start_file").empty())
    std::this_thread::yield();
  // Every response worker waits in get_response; the next read fails.
  while (fakevelmar::journal_of("get_response").size() < 1 + kResponseWorkers) std::this_thread::yield();
  fakevelmar::fail_get_response(1);
  EXPECT_FALSE(b->SetMetaRetryDuration(1));  // its answer wakes a worker into the failure
  alloc.join();
  file.join();
  ASSERT_TRUE(allocErr);
  ASSERT_TRUE(fileErr);
  EXPECT_EQ(allocErr.Text(), "Lumarc error: -1");
  // The engine answers late: the buffer goes back to the allocator, the file
  // is closed with a call nobody waits for.
  fakevelmar::release_held();
  while (fakevelmar::journal_of("free_mem").empty() || fakevelmar::journal_of("close_backup_file").empty())
    std::this_thread::yield();
  b->Close();
}

// ---------------------------------------------------------------------------
// Checksum object

TEST_F(Session, ChecksumSumsWhatWasFedAfterItsPrefix) {
  auto b = started();
  for (HashAlgo algo : {HashAlgo::SHA1, HashAlgo::SHA256}) {
    SCOPED_TRACE(String(algo));
    auto c = b->GetNewChecksumOp(algo);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    size_t calls = fakevelmar::journal_of("update_checksum_buf").size();
    auto [n0, e0] = (*c)->Write({});
    EXPECT_EQ(n0, 0u);
    EXPECT_FALSE(e0);
    EXPECT_EQ(fakevelmar::journal_of("update_checksum_buf").size(), calls);  // empty: no engine call
    const std::string a = "a", bc = "bc";
    auto [n1, e1] = (*c)->Write({reinterpret_cast<const uint8_t*>(a.data()), a.size()});
    auto [n2, e2] = (*c)->Write({reinterpret_cast<const uint8_t*>(bc.data()), bc.size()});
    EXPECT_EQ(n1 + n2, 3u);
    EXPECT_FALSE(e1 || e2);
    auto [sum, err] = (*c)->Sum("p:");
    ASSERT_FALSE(err) << err.Text();
    const EVP_MD* md = algo == HashAlgo::SHA1 ? EVP_sha1() : EVP_sha256();
    EXPECT_EQ(hex(sum), hex("p:" + sha(md, "abc")));
    EXPECT_EQ(sum.size(), 2u + static_cast<size_t>((*c)->Size()));
    // Finished: a Write or a second Sum never reaches the engine.
    size_t finishes = fakevelmar::journal_of("finish_checksum_obj").size();
    auto [n3, e3] = (*c)->Write({reinterpret_cast<const uint8_t*>(a.data()), a.size()});
    EXPECT_EQ(n3, 0u);
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3.Text(), "nil checksumObj object, Sum() might have been already called on this object");
    EXPECT_EQ(lerr(e3)->Errcode(), ErrLumarcClient);
    EXPECT_TRUE(lerr(e3)->IsAbortHint());
    auto [again, e4] = (*c)->Sum("");
    EXPECT_TRUE(e4);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(fakevelmar::journal_of("finish_checksum_obj").size(), finishes);
  }
}

TEST(ChecksumSize, ByAlgorithm) {
  EXPECT_EQ(ChecksumObj(nullptr, HashAlgo::SHA1, {}).Size(), 20);
  EXPECT_EQ(ChecksumObj(nullptr, HashAlgo::SHA256, {}).Size(), 32);
  EXPECT_EQ(ChecksumObj(nullptr, static_cast<HashAlgo>(7), {}).Size(), 0);
}

TEST_F(Session, SumOnAClosedDispatcherIsAnErrorNotAPrefix) {
  auto b = started();
  auto c = b->GetNewChecksumOp(HashAlgo::SHA256);
  ASSERT_TRUE(c.ok());
  b->Disp().Close();
  auto [sum, err] = (*c)->Sum("prefix");
  EXPECT_TRUE(sum.empty());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), std::string("Failed to Calculate CheckSum: ") + kDispatcherClosed);
  EXPECT_THAT(fakevelmar::journal_of("finish_checksum_obj"), IsEmpty());
  // Only the engine can finish its checksum object, and its dispatcher is gone.
  b->Close();
  auto left = fakevelmar::leaks();
  for (const auto& l : before_) left.erase(std::find(left.begin(), left.end(), l));
  EXPECT_THAT(left, ElementsAre(HasSubstr("ChecksumObj")));
  checkLeaks_ = false;
}

// ---------------------------------------------------------------------------
// Conflict-checker handle

TEST_F(Session, CloseOpRecordsAFailureOnlyForANonZeroCode) {
  auto b = open();
  auto cc = b->GetConflictCheckOp();
  EXPECT_EQ(cc, b->GetConflictCheckOp());
  auto ok = cc->OpenOp("/ok", ConflictCheckOperation::FolderChange);
  auto bad = cc->OpenOp("/bad", ConflictCheckOperation::FolderChange);
  ASSERT_TRUE(ok.ok() && bad.ok());
  ASSERT_FALSE(cc->GetClearance(*ok));
  ASSERT_FALSE(cc->GetClearance(*bad));
  EXPECT_FALSE(cc->CloseOp(*ok, 0));
  EXPECT_FALSE(cc->CloseOp(*bad, 5));
  auto underOk = cc->OpenOp("/ok/x", ConflictCheckOperation::FileChange);
  auto underBad = cc->OpenOp("/bad/x", ConflictCheckOperation::FileChange);
  EXPECT_FALSE(cc->GetClearance(*underOk));
  kit::Error err = cc->GetClearance(*underBad);
  ASSERT_TRUE(err);
  EXPECT_EQ(lerr(err)->Errcode(), ErrConflictCheck);
  EXPECT_FALSE(lerr(err)->IsAbortHint());
  EXPECT_EQ(err.Text(), "operation conflicts with historical failure (error code: 5)");
  EXPECT_FALSE(cc->CloseOp(*underOk, 0));
  EXPECT_FALSE(cc->CloseOp(*underBad, 0));
}

TEST(ConflictErrors, OnlyTheHistoryLimitCarriesTheAbortHint) {
  namespace ccx = conflictchecker;
  struct Case {
    kit::Error err;
    bool hint;
  };
  const Case cases[] = {{ccx::newErrAlreadyShutdown(), false},          {ccx::newErrInvalidSeqID(3), false},
                        {ccx::NewErrOpFailed(6), false},                {ccx::newErrHistoryConflict(6), false},
                        {ccx::newErrDescendentHistoryConflict(), false}, {ccx::newErrMaxConflictHistoryExceeded(), true},
                        {ccx::newErrOperationUnsupported(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    kit::Error w = wrapCheckerError(c.err);
    ASSERT_NE(lerr(w), nullptr);
    EXPECT_EQ(lerr(w)->Errcode(), ErrConflictCheck);
    EXPECT_EQ(lerr(w)->IsAbortHint(), c.hint);
    EXPECT_EQ(isAbortableError(kit::Wrap(c.err, "context")), c.hint);
  }
  EXPECT_FALSE(wrapCheckerError(nullptr));
}

TEST_F(Session, AZeroFailureLimitRefusesClearanceWithTheAbortHint) {
  auto p = params();
  p.FailedOpLimit = 0;
  auto b = open(p);
  auto cc = b->GetConflictCheckOp();
  auto id = cc->OpenOp("/a", ConflictCheckOperation::FileChange);
  ASSERT_TRUE(id.ok());
  kit::Error err = cc->GetClearance(*id);
  ASSERT_TRUE(err);
  EXPECT_EQ(lerr(err)->Errcode(), ErrConflictCheck);
  EXPECT_TRUE(lerr(err)->IsAbortHint());
  EXPECT_FALSE(cc->CloseOp(*id, 0));
  kit::Error unknown = cc->GetClearance(999);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(lerr(unknown)->IsAbortHint());
}

TEST_F(Session, CheckerStatsBeforeAnyCheckAreZerosWithTheQueueSize) {
  auto b = open();
  auto st = b->conflictCheckerStats();
  EXPECT_EQ(st.Open + st.GetClearanceIn + st.GetClearanceOut + st.GetClearanceElapsedMS + st.Close, 0u);
  EXPECT_EQ(st.ChanLen, 10u);
}

// ---------------------------------------------------------------------------
// One whole backup

TEST_F(Session, AWholeBackupLeavesNoEngineObjectBehind) {
  auto b = started();
  EXPECT_FALSE(b->CreateFolderV2("/data", stat(0, 1), {{"o", {kit::Bytes("1"), ""}}}, false));
  EXPECT_FALSE(b->CreateFolderV2("/data/sub", FileStat{}, {}, true));

  const std::string small = "small file";
  std::map<HashAlgo, std::string> sums{{HashAlgo::SHA256, sha(EVP_sha256(), small)}};
  EXPECT_FALSE(b->BackupBlobV2(filled(*b, small), "/data/small", stat(small.size()), {}, &sums));

  auto file = b->StartFile("/data/big", stat(12), "Dedup");
  ASSERT_TRUE(file.ok());
  auto cks = b->GetNewChecksumOp(HashAlgo::SHA256);
  ASSERT_TRUE(cks.ok());
  std::string whole;
  for (int i = 0; i < 3; ++i) {
    std::string block(4, static_cast<char>('a' + i));
    whole += block;
    auto [n, err] = (*cks)->Write({reinterpret_cast<const uint8_t*>(block.data()), block.size()});
    EXPECT_EQ(n, 4u);
    EXPECT_FALSE(err);
    EXPECT_FALSE((*file)->Write(static_cast<uint64_t>(i) * 4, filled(*b, block)));
  }
  auto [digest, serr] = (*cks)->Sum("");
  ASSERT_FALSE(serr);
  EXPECT_EQ(hex(digest), hex(sha(EVP_sha256(), whole)));
  EXPECT_FALSE((*file)->WriteAttributes({{"cksum", {kit::Bytes(digest), ""}}}));
  EXPECT_FALSE((*file)->Commit(stat(12)));
  (*file)->Close();

  EXPECT_FALSE(b->Delete("/data/old", 3, 4096, 5, "Dedup", {}));
  EXPECT_FALSE(b->DeleteFolder("/data/gone", 0, 0, 6, {}));
  EXPECT_FALSE(b->SetSnapshotAttr("k", "v"));
  fakevelmar::script_commit_snapshot({"snap-1", "job 9"});
  ASSERT_TRUE(b->CommitV3(1, 0, {}, {}).ok());
  EXPECT_FALSE(b->End(0));
  b->Close();

  auto blobs = fakevelmar::blobs();
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].bytes, small);
  EXPECT_EQ(blobs[0].checksums, (std::map<std::string, std::string>{{"SHA-256", sums[HashAlgo::SHA256]}}));
  auto files = fakevelmar::files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].blocks.size(), 3u);
  EXPECT_EQ(fakevelmar::snapshot_attrs(), (std::map<std::string, std::string>{{"k", "v"}}));
  // The loop writes "init" on its own thread, so only the order of the rest is fixed.
  auto ops = statsOps();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "init"), 1);
  ops.erase(std::find(ops.begin(), ops.end(), "init"));
  EXPECT_EQ(ops, (std::vector<std::string>{"End", "exit"}));
  EXPECT_THAT(fakevelmar::journal_of("free_mem"), IsEmpty());
}

}  // namespace
}  // namespace lumarc
