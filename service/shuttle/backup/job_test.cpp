// The job's sets and control over the engine client and the fake libvelmar:
// set parameters, reconciliation with the real set list, the real screener on
// temporary trees, commit, end, statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "backup/backup.h"
#include "backup/fset.h"
#include "control.h"
#include "dataio/read_handler.h"
#include "errors/errors.h"
#include "filter/halvo.h"
#include "fs/linuxfs.h"
#include "fsetlist/spec.h"
#include "metaio/metaio.h"
#include "backup/rebuild.h"
#include "svctest/capturing_logger.h"
#include "utils/statattr.h"
#include "svctest/memory_hcbl.h"
#include "svctest/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Progress : public spec::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

// Lines whose message is exactly the text.
size_t countMessage(svctest::CapturingLogger& log, const std::string& msg) {
  size_t n = 0;
  for (const auto& l : log.Records()) n += l.Get("message") == msg;
  return n;
}

TEST(FsetParams, ValidationCollectsEveryMessage) {
  EXPECT_EQ(backup::validateFsetParams(nullptr).Text(), "fset params can't be nil");
  spec::FsetParams p;
  p.FeatureParams.SkipEmptyDir = true;
  p.FeatureParams.UsePagedSourceListing = true;
  p.FeatureParams.SkipScreenerLookupErrors = {300000, 300013, 300014, 299999};
  EXPECT_EQ(backup::validateFsetParams(&p).Text(),
            "invalid fset param arguments:\n"
            "FsetInfo: can't be nil,\n"
            "ReadHandler: can't be nil,\n"
            "SkipEmptyDir and UsePagedSourceListing can't be set together,\n"
            "SkipScreenerLookupErrors: 300014 is not a valid error code,\n"
            "SkipScreenerLookupErrors: 299999 is not a valid error code");
}

TEST(FsetParams, DestinationPathTable) {
  struct Case {
    const char* dest;
    bool ok;
  };
  for (const Case& c : {Case{"/a", true}, Case{"/set one", true}, Case{"/", false}, Case{"a", false},
                        Case{"/a/b", false}, Case{"/a\\b", false}, Case{"\\a", false}, Case{"//", false}}) {
    SCOPED_TRACE(c.dest);
    types::Fset f;
    f.Name = "n";
    f.SourcePath = "/src";
    f.IOPath = "/src";
    f.DestPath = c.dest;
    kit::Error e = backup::validateFset(&f);
    if (c.ok) {
      EXPECT_FALSE(e);
    } else {
      EXPECT_EQ(e.Text(), std::string("invalid fset destpath '") + c.dest + "'");
    }
  }
  types::Fset empty;
  EXPECT_EQ(backup::validateFset(&empty).Text(),
            "invalid fset arguments:\nName: can't be empty: Required error,\nSourcePath: can't be empty: Required "
            "error,\nDestPath: can't be empty: Required error,\nIOPath: can't be empty: Required error");
}

TEST(FsetParams, DuplicatesAndCleaning) {
  auto mk = [](std::string name, std::string dest) {
    auto f = std::make_shared<types::Fset>();
    f->Name = std::move(name);
    f->SourcePath = "/src//a/./b/../c/";
    f->IOPath = "/src/";
    f->DestPath = std::move(dest);
    return f;
  };
  EXPECT_EQ(backup::validateAndSanitizeFsetList({mk("a", "/x"), mk("a", "/y")}).Text(),
            "duplicate fset name 'a' found");
  EXPECT_EQ(backup::validateAndSanitizeFsetList({mk("a", "/x"), mk("b", "/x")}).Text(),
            "duplicate fset destpath '/x' found");
  auto f = mk("a", "/x");
  ASSERT_FALSE(backup::validateAndSanitizeFsetList({f}));
  EXPECT_EQ(f->SourcePath, "/src/a/c");
  EXPECT_EQ(f->IOPath, "/src");
}

TEST(FsetParams, LookupCacheSize) {
  spec::FsetParams zero;
  EXPECT_EQ(backup::dirLookupCacheSize(zero), 65536u);
  spec::FsetParams big;
  big.FileWorkerCount = 400;
  big.FileDeleteWorkerCount = 1024;
  big.DoneQueueCountThreshold = 200;
  big.DoneQueueSize = 2000;
  big.ScanWorkersCount = 75;
  big.BatchSize = 10000;
  EXPECT_EQ(backup::dirLookupCacheSize(big), 400u + 1024 + 400 + 2000 + 225 + 120000 + 1500);
  spec::FsetParams wraps;
  wraps.FileWorkerCount = 0xFFFFFFFFu;  // wraps past zero like the stored sizing
  wraps.BatchSize = 1;
  EXPECT_EQ(backup::dirLookupCacheSize(wraps), 65536u);
}

class Job : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
    fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
    fakevelmar::script_commit_snapshot({"snap-1", "snap name"});
    fakevelmar::script_root_listing({{"/", {}}});
    fakevelmar::set_sync_method_rule(fakevelmar::SyncMethodRule{64 << 10, "File1M"});
    fakevelmar::set_max_small_attr_size(512);
    log_ = std::make_shared<svctest::CapturingLogger>();
    std::filesystem::create_directories(P("cfg"));
  }
  void TearDown() override {
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
    TempDirTest::TearDown();
  }

  backup::Params params() {
    backup::Params p;
    p.Host = "https://127.0.0.1:1";
    p.CSetID = 5;
    p.StorageID = 4;
    p.TenantID = "t";
    p.SessionID = "s";
    p.RefreshToken = "r";
    p.StdoutLogger = true;
    p.JobID = 9;
    p.SqliteHCRootDir = P("hc");
    p.MemLimit = 256;
    p.WorkloadType = spec::WorkloadEndPoint;
    p.Logger = log_;
    p.ProgressLogger = std::make_shared<Progress>();
    p.ConfigDirPath = P("cfg");
    p.IOThreads = 2;
    p.BlockingThreads = 8;
    return p;
  }

  std::shared_ptr<backup::backupJob> open(backup::Params& p) {
    auto j = backup::NewBackupJob(p);
    EXPECT_TRUE(j.ok()) << j.error().Text();
    if (!j.ok()) return nullptr;
    return std::dynamic_pointer_cast<backup::backupJob>(*j);
  }

  // One set over the folder src/<name>, destination /<name>.
  spec::FsetParams setParams(const std::string& name) {
    std::string src = P("src/" + name);
    std::filesystem::create_directories(src);
    spec::FsetParams fp;
    fp.FsetInfo = std::make_shared<types::Fset>();
    fp.FsetInfo->Name = name;
    fp.FsetInfo->SourcePath = src;
    fp.FsetInfo->IOPath = src;
    fp.FsetInfo->DestPath = "/" + name;
    fp.ReadHandler = dataio::NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), fp.FsetInfo, log_);
    auto meta = std::make_shared<metaio::refMetaIoHandler>();
    meta->fs = std::make_shared<linuxfs::LinuxFS>();
    meta->fset = fp.FsetInfo;
    fp.MetaHandle = meta;
    auto filter = halvo::NewFilter(log_, src, {}, {});
    EXPECT_TRUE(filter.ok());
    fp.FilterHandle = std::shared_ptr<filter::Filter>(std::move(*filter));
    fp.MLogger = logger::NewMissedFileLogger(dir_, name + "-missed.log", logger::kBackupLog, {});
    fp.FeatureParams.SkipFileLogger = logger::NewMissedFileLogger(dir_, name + "-skipped.log", logger::kBackupLog, {});
    fp.FileWorkerCount = 8;
    fp.FileDeleteWorkerCount = 8;
    fp.ScanWorkersCount = 4;
    fp.BatchTime = std::chrono::milliseconds(50);
    fp.DoneQueueTimeThreshold = std::chrono::milliseconds(50);
    return fp;
  }

  void writeTree(const std::string& name, int files) {
    std::filesystem::create_directories(P("src/" + name));
    for (int i = 0; i < files; ++i) {
      std::ofstream(P("src/" + name + "/f" + std::to_string(i)), std::ios::binary) << std::string(100 + i, 'x');
    }
  }

  std::shared_ptr<svctest::CapturingLogger> log_;
  std::vector<std::string> before_;
};

TEST_F(Job, ThroughTheRoadThenOnlyTheRoots) {
  writeTree("a", 30);
  writeTree("b", 20);
  {
    backup::Params p = params();
    auto job = open(p);
    ASSERT_TRUE(job);
    std::map<std::string, spec::FsetParams> req;
    req["/a"] = setParams("a");
    req["/b"] = setParams("b");
    auto sets = job->InitFsets(req);
    ASSERT_TRUE(sets.ok()) << sets.error().Text();
    ASSERT_EQ(sets->size(), 2u);
    for (auto& [dest, run] : *sets) {
      ASSERT_FALSE(job->SetRetryDuration(0));
      kit::Error se = run->StartBackup();
      ASSERT_FALSE(se) << dest << ": " << se.Text();
    }
    auto st = job->GetStats();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(st->FileAdded, 50u);
    EXPECT_EQ(st->RegularFsetCount, 2u);
    EXPECT_EQ(st->FsetScannerStats.size(), 2u);
    EXPECT_TRUE(st->ScanComplete);
    ASSERT_FALSE(job->CommitV2(1700000000, 60, {{"k", "v"}}, {"tag"}));
    ASSERT_EQ(fakevelmar::commits().size(), 1u);
    EXPECT_EQ(fakevelmar::commits()[0].tags, std::vector<std::string>{"tag"});
    ASSERT_FALSE(job->EndAndClose(4));
    EXPECT_FALSE(job->EndAndClose(4));  // a second end does nothing
    EXPECT_EQ(fakevelmar::journal_of("end_session").size(), 1u);
  }
  EXPECT_EQ(fakevelmar::blobs().size(), 50u);

  // A second job over the same state: nothing but the roots; set b removed
  // from the request comes back with a default record and is deleted.
  size_t blobs = fakevelmar::blobs().size();
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  req["/a"].FeatureParams.UseEstimate = true;
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  EXPECT_EQ(sets->size(), 2u);
  EXPECT_EQ(countMessage(*log_, "Creating default fsetParam for deleted fset"), 1u);
  ASSERT_TRUE(sets->count("/b"));
  for (auto& [dest, run] : *sets) ASSERT_FALSE(run->StartBackup()) << dest;
  EXPECT_EQ(fakevelmar::blobs().size(), blobs);
  ASSERT_FALSE(job->CommitV2(1700000001, 0, {}, {}));
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, ChangedSourcePathForceDeletesFirst) {
  writeTree("a", 5);
  {
    backup::Params p = params();
    auto job = open(p);
    ASSERT_TRUE(job);
    std::map<std::string, spec::FsetParams> req;
    req["/a"] = setParams("a");
    auto sets = job->InitFsets(req);
    ASSERT_TRUE(sets.ok()) << sets.error().Text();
    ASSERT_FALSE(sets->at("/a")->StartBackup());
    ASSERT_FALSE(job->CommitV2(1, 0, {}, {}));
    ASSERT_FALSE(job->EndAndClose(4));
  }
  writeTree("moved", 3);
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("moved");
  req["/a"].FsetInfo->Name = "a";
  req["/a"].FsetInfo->DestPath = "/a";
  req["/a"].FeatureParams.ForceDeleteOnSourcePathChange = true;
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  ASSERT_TRUE(job->fsetsObjMap.at("/a")->fsetDeletor);
  size_t folderWrites = fakevelmar::journal_of("create_folder").size();
  kit::Error e = sets->at("/a")->StartBackup();
  ASSERT_FALSE(e) << e.Text();
  size_t setWrites = 0;
  auto all = fakevelmar::journal_of("create_folder");
  for (size_t i = folderWrites; i < all.size(); ++i) setWrites += all[i].args.find("path=\"/a\"") != std::string::npos;
  EXPECT_GE(setWrites, 3u);  // previous source pending, new source pending, final commit
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, IgnorableSetIsLeftOutButControlled) {
  writeTree("a", 2);
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  req["/i"] = setParams("i");
  req["/i"].FsetInfo->IsIgnorable = true;
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  EXPECT_EQ(sets->size(), 1u);
  EXPECT_EQ(sets->count("/a"), 1u);
  EXPECT_EQ(job->fsetsObjMap.size(), 2u);
  EXPECT_EQ(countMessage(*log_, "Ignoring fset from processing"), 1u);
  job->Pause();
  job->Resume();
  auto st = job->GetStats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->FsetScannerStats.count("i"), 1u);
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, EmptyRequestStillRebuildsDirtyHashCaches) {
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  EXPECT_TRUE(sets->empty());
  EXPECT_TRUE(job->fsetsObjMap.empty());
  auto st = job->GetStats();  // no runs: the empty total
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->ScanComplete);
  EXPECT_EQ(st->RegularFsetCount + st->SpecialFsetCount, 0u);
  EXPECT_FALSE(st->FileDistBySize.empty());
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, InitFailuresAndAbort) {
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  {
    std::map<std::string, spec::FsetParams> req;
    req["/a"] = setParams("a");
    req["/a"].FeatureParams.SkipScreenerLookupErrors = {300014};
    auto r = job->InitFsets(req);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("300014 is not a valid error code"));
  }
  {
    std::map<std::string, spec::FsetParams> req;
    req["/a"] = setParams("a");
    req["/a"].FsetInfo->DestPath = "/a/b";
    auto r = job->InitFsets(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "error from reconcileFsets: invalid fset destpath '/a/b'");
  }
  job->Abort();
  job->Abort();
  EXPECT_EQ(countMessage(*log_, "Aborting backup job"), 2u);
  EXPECT_EQ(fakevelmar::journal_of("abort_backup").size(), 1u);
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  auto r = job->InitFsets(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "backup job aborted during InitFsets");
  EXPECT_EQ(job->fsetsObjMap.size(), 1u);  // made before the failure, closed by the end
  EXPECT_EQ(job->CommitV2(0, 0, {}, {}).Text(), "backup job abort detected in commitv2");
  EXPECT_TRUE(fakevelmar::commits().empty());
  ASSERT_FALSE(job->EndAndClose(5));
}

TEST_F(Job, CommitAvoidableErrorAndSnapshotKeys) {
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->SetSnapshotAttr("started", "1"));
  EXPECT_EQ(fakevelmar::snapshot_attrs().count("started"), 1u);
  size_t calls = fakevelmar::journal_of("set_snapshot_attr").size();
  EXPECT_EQ(job->SetSnapshotAttr("bogus", "1").Text(), "invalid snapshot attribute key 'bogus'");
  EXPECT_EQ(fakevelmar::journal_of("set_snapshot_attr").size(), calls);

  ASSERT_FALSE(job->SetRetryDuration(86400));
  EXPECT_THAT(fakevelmar::journal_of("set_cloud_retry_duration").back().args, HasSubstr("duration=86400000"));
  EXPECT_THAT(fakevelmar::journal_of("set_qn_retry_duration").back().args, HasSubstr("duration=86400000"));

  fakevelmar::Script s;
  s.error = fakevelmar::EngineError{100023, "snap info unavailable", false};
  fakevelmar::script_export("commit_backup", s);
  EXPECT_FALSE(job->CommitV2(1, 0, {}, {}));
  s.error = fakevelmar::EngineError{100001, "commit refused", false};
  fakevelmar::script_export("commit_backup", s);
  kit::Error e = job->CommitV2(1, 0, {}, {});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), HasSubstr("commit refused"));
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, FailedEndLeavesEverythingOpenThenAfterEnd) {
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  fakevelmar::Script s;
  s.error = fakevelmar::EngineError{100001, "end refused", false};
  fakevelmar::script_export("end_session", s);
  ASSERT_TRUE(job->EndAndClose(4));
  EXPECT_TRUE(job->lu);
  EXPECT_FALSE(job->SetSnapshotAttr("ended", "1"));  // still open
  fakevelmar::script_export("end_session", fakevelmar::Script{});
  ASSERT_FALSE(job->EndAndClose(4));

  // After the end.
  EXPECT_EQ(job->CommitV2(0, 0, {}, {}).Text(), "data pipeline object for commitv2 can't be nil");
  EXPECT_EQ(job->SetSnapshotAttr("ended", "1").Text(),
            "data pipeline object can't be nil, call this before EndAndClose API");
  EXPECT_EQ(job->GetDataAdapterInfo().error().Text(), "data pipeline object can't be nil");
  EXPECT_EQ(job->GetMetaAdapterInfo().error().Text(), "data pipeline object can't be nil");
  EXPECT_FALSE(job->SetRetryDuration(5));
  job->Pause();
  job->Resume();
  job->Abort();
  job->RefreshBandwidthLimit(5, spec::MegaBytesPerSecond);
  EXPECT_TRUE(job->GetStats().ok());
  EXPECT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, ControlFromManyThreadsWhileSetsRun) {
  writeTree("a", 200);
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  std::thread runner([&] { (void)sets->at("/a")->StartBackup(); });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        switch ((t + i) % 3) {
          case 0: job->Pause(); break;
          case 1: job->Resume(); break;
          default: (void)job->GetStats(); break;
        }
      }
      job->Resume();
      if (t == 7) job->Abort();
    });
  }
  for (auto& t : ts) t.join();
  runner.join();
  ASSERT_FALSE(job->EndAndClose(5));
}

std::string fileStat() {
  spec::StatAttr a;
  a.ObjType = static_cast<uint8_t>(types::ObjType::RegularFile);
  a.MetaChDetector = kit::Bytes(std::string("meta"));
  a.DataChDetector = kit::Bytes(std::string("data"));
  auto b = utils::MarshalStatAttr(a, 1);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::string();
}

fakevelmar::ObjectRecord object(const std::string& path, bool withStat = true) {
  fakevelmar::ObjectRecord o;
  o.path = path;
  o.sync_method = "FileBlob";
  o.size = 10;
  o.mtime = 1700000000;
  if (withStat) o.stat_attr = fileStat();
  return o;
}

TEST(Rebuild, Routing) {
  struct Case {
    const char* path;
    const char* dest;
  };
  for (const Case& c : {Case{"/a/x/y", "/a"}, Case{"/a", "/a"}, Case{"/", ""}, Case{"", ""}, Case{"a/b", ""}}) {
    EXPECT_EQ(backup::getDestPathHandle(c.path), c.dest) << c.path;
  }
  EXPECT_EQ(backup::setRelativePath("/a/x//y/", "/a").value_or("-"), "x/y");
  for (const char* bad : {"/a/../x", "/a/x/../../y", "/a//x", "/ab/x", "/a", "/a/"}) {
    EXPECT_FALSE(backup::setRelativePath(bad, "/a")) << bad;
  }
}

TEST_F(Job, RebuildWritesEveryObjectOnceInBatches) {
  std::vector<fakevelmar::ObjectRecord> stream;
  stream.push_back(object("/"));
  stream.push_back(object("/.metadata/x"));
  stream.push_back(object("/a"));  // the set's own folder: the root row
  stream.back().sync_method = "Folder";
  stream.back().mtime = 1234;
  for (int i = 0; i < 2500; ++i) stream.push_back(object("/a/f" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) stream.push_back(object("/b/g" + std::to_string(i)));
  stream.push_back(object("/c/pending", false));
  stream.back().uncommitted = true;
  stream.push_back(object("/c/both"));
  stream.back().uncommitted = true;
  stream.push_back(object("/c/failed"));
  stream.back().err_code = "100001";
  stream.push_back(object("/orphan/z"));
  fakevelmar::script_rebuild_stream(stream);

  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  for (const char* n : {"a", "b", "c"}) req[std::string("/") + n] = setParams(n);
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  EXPECT_TRUE(job->smapRebuildDone);
  EXPECT_FALSE(job->smapRebuildInProgress.load());

  // Every streamed object went back exactly once (the ledger is checked on tear-down).
  EXPECT_EQ(fakevelmar::journal_of("free_qn_object").size(), stream.size() + 1);  // and the end record
  auto st = job->GetStats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(job->smapRebuildStats["/a"].SmapRebuildEntryCount, 2501u);
  EXPECT_EQ(job->smapRebuildStats["/a"].SmapRebuildBatchCount, 3u);  // 1000, 1000, 501
  EXPECT_EQ(job->smapRebuildStats["/orphan"].SmapRebuildOrphanEntryCount, 1u);
  EXPECT_EQ(st->SmapRebuildStats.SmapRebuildEntryCount, 2501u + 5 + 3);
  EXPECT_EQ(job->fsetsObjMap.at("/a")->prevMtime, 1234);

  auto row = [&](const std::string& dest, const std::string& path) {
    std::optional<fset::spec::Entry> e;
    EXPECT_FALSE(job->fsetsObjMap.at(dest)->smapHandle->GetObjectByPath(path, &e));
    return e;
  };
  auto f = row("/a", "f7");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->MTime, 1700000000);
  EXPECT_EQ(f->MetaCD, "meta");
  EXPECT_EQ(f->Type, types::ObjType::RegularFile);
  EXPECT_FALSE(row("/c", "pending"));  // uncommitted without stat: only the in-flight row
  EXPECT_TRUE(row("/c", "both"));
  auto failed = row("/c", "failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->MTime, 0);  // stored with an error: seen as changed next time
  EXPECT_EQ(failed->MetaCD, "");
  EXPECT_FALSE(row("/b", ".metadata/x"));
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, RebuildDropMapAndInitMapFailure) {
  fakevelmar::script_rebuild_stream({object("/a/old")});
  {
    backup::Params p = params();
    auto job = open(p);
    ASSERT_TRUE(job);
    std::map<std::string, spec::FsetParams> req;
    req["/a"] = setParams("a");
    ASSERT_TRUE(job->InitFsets(req).ok());
    ASSERT_FALSE(job->EndAndClose(4));
  }
  // The drop-map answer empties every map before the new rows are written.
  fakevelmar::script_rebuild_stream({object("/a/new")});
  fakevelmar::Script drop;
  drop.fields["drop_map"] = "true";
  fakevelmar::script_export("init_map", drop);
  {
    backup::Params p = params();
    auto job = open(p);
    ASSERT_TRUE(job);
    std::map<std::string, spec::FsetParams> req;
    req["/a"] = setParams("a");
    ASSERT_TRUE(job->InitFsets(req).ok());
    std::optional<fset::spec::Entry> e;
    ASSERT_FALSE(job->fsetsObjMap.at("/a")->smapHandle->GetObjectByPath("old", &e));
    EXPECT_FALSE(e);
    ASSERT_FALSE(job->fsetsObjMap.at("/a")->smapHandle->GetObjectByPath("new", &e));
    EXPECT_TRUE(e);
    ASSERT_FALSE(job->EndAndClose(4));
  }
  fakevelmar::Script fail;
  fail.error = fakevelmar::EngineError{100001, "no listing", false};
  fakevelmar::script_export("init_map", fail);
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  auto r = job->InitFsets(req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("failed to rebuild smap: failed to rebuild smap: "));
  EXPECT_THAT(r.error().Text(), HasSubstr("no listing"));
  EXPECT_FALSE(job->smapRebuildDone);
  ASSERT_FALSE(job->EndAndClose(5));
}

TEST_F(Job, FailedUpgradeLeavesAPendingFullScan) {
  {
    backup::Params p = params();
    auto job = open(p);
    ASSERT_TRUE(job);
    std::map<std::string, spec::FsetParams> req;
    req["/a"] = setParams("a");
    ASSERT_TRUE(job->InitFsets(req).ok());
    ASSERT_FALSE(job->EndAndClose(4));
  }
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  // The mark of a set moved from the older local format; its older file is missing.
  fsetlist::spec::FsetAttr moved;
  moved.Name = "a";
  moved.DestPath = "/a";
  moved.BkpContentVer = 1;
  moved.Cookie = kit::Bytes(std::string("DummySmapAttrValue"));
  ASSERT_FALSE(job->fsetList->UpdateOrInsert(moved));
  std::string cookie;
  ASSERT_FALSE(job->fsetList->GetFsetCookie("/a", &cookie));
  ASSERT_EQ(cookie, "DummySmapAttrValue");
  size_t folderWrites = fakevelmar::journal_of("create_folder").size();
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  EXPECT_EQ(countMessage(*log_, "First backup after migration"), 1u);
  EXPECT_TRUE(job->fsetsObjMap.at("/a")->fset->IsFullScan());
  auto all = fakevelmar::journal_of("create_folder");
  ASSERT_GT(all.size(), folderWrites);
  EXPECT_THAT(all.back().args, HasSubstr("path=\"/a\""));
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, SlowStreamIsWrittenByTheIdleFlush) {
  fakevelmar::script_rebuild_stream({object("/a/one"), object("/a/two")});
  fakevelmar::Script slow;
  slow.delay = std::chrono::milliseconds(2500);  // more than the 2 s idle flush
  fakevelmar::script_export("get_next_list_obj", slow);
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  ASSERT_TRUE(job->InitFsets(req).ok());
  EXPECT_EQ(job->smapRebuildStats["/a"].SmapRebuildEntryCount, 2u);
  EXPECT_EQ(job->smapRebuildStats["/a"].SmapRebuildBatchCount, 2u);  // one object at a time
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(Job, RebuildSkipsPathsLeavingTheSet) {
  std::vector<fakevelmar::ObjectRecord> stream;
  for (int i = 0; i < 20; ++i) stream.push_back(object("/a/f" + std::to_string(i)));
  stream.push_back(object("/a/../x"));
  stream.push_back(object("/a//abs"));
  for (int i = 0; i < 20; ++i) stream.push_back(object("/a/g" + std::to_string(i)));
  fakevelmar::script_rebuild_stream(stream);
  backup::Params p = params();
  auto job = open(p);
  ASSERT_TRUE(job);
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  EXPECT_EQ(job->smapRebuildStats["/a"].SmapRebuildEntryCount, 40u);
  EXPECT_EQ(job->smapRebuildStats["/a"].SmapRebuildOrphanEntryCount, 2u);
  std::optional<fset::spec::Entry> e;
  for (const char* bad : {"../x", "x", "abs", "/abs"}) {
    ASSERT_FALSE(job->fsetsObjMap.at("/a")->smapHandle->GetObjectByPath(bad, &e));
    EXPECT_FALSE(e) << bad;
  }
  EXPECT_EQ(fakevelmar::journal_of("free_qn_object").size(), stream.size() + 1);
  ASSERT_FALSE(job->EndAndClose(5));
}


// Cloud hash-cache mode: the rebuild fetches and returns prop.db and hands each
// block file's hash-cache file to the sync workers, which return and delete it.
class CloudRebuild : public Job {
 public:
  // A job opened in local mode, then switched to the cloud copy in memory.
  std::shared_ptr<backup::backupJob> openCloud(backup::Params& p) {
    auto job = open(p);
    if (!job) return nullptr;
    backup::LocalStateParams& ls = job->params->LocalStateParams;  // the job's own copy
    ls.HCacheType = spec::CloudSQLiteHC;
    ls.RebuildHCacheWorkers = 2;
    job->hcSyncer = hc_;
    hcDir_ = ls.HCacheConfigDir;
    std::filesystem::create_directories(hcDir_);
    return job;
  }
  // A block file whose hash-cache file exists locally under `name`.
  fakevelmar::ObjectRecord blockFile(const std::string& path, const std::string& name) {
    auto o = object(path);
    o.sync_method = "File1M";
    o.size = 5 << 20;
    fakevelmar::script_hc_file_name(path, {name, std::nullopt});
    std::ofstream(hcDir_ + "/" + name) << "rows";
    return o;
  }
  std::map<std::string, bool> synced() {
    std::map<std::string, bool> out;
    for (const auto& s : hc_->Syncs()) out[s.cloudName] = s.force;
    return out;
  }

  std::shared_ptr<svctest::MemoryHCBL> hc_ = std::make_shared<svctest::MemoryHCBL>();
  std::string hcDir_;
};

TEST_F(CloudRebuild, ReturnsPropDbAndEveryBlockFilesHashCache) {
  std::vector<fakevelmar::ObjectRecord> stream;
  stream.push_back(object("/"));
  stream.back().sync_method = "Folder";
  backup::Params p = params();
  auto job = openCloud(p);
  ASSERT_TRUE(job);
  stream.push_back(blockFile("/.metadata/blk", "meta.db"));
  stream.push_back(object("/a"));
  stream.back().sync_method = "Folder";
  stream.push_back(blockFile("/a/big", "big.db"));
  stream.push_back(object("/a/small"));
  stream.back().blob_checksum = std::string(32, 'c');
  stream.push_back(object("/a/empty"));  // no digest asked: the empty content's
  stream.back().size = 0;
  fakevelmar::script_rebuild_stream(stream);

  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  EXPECT_TRUE(job->smapRebuildDone);
  EXPECT_EQ((std::map<std::string, bool>{{"meta.db", true}, {"big.db", true}, {"prop.db", false}}), synced());
  EXPECT_FALSE(std::filesystem::exists(hcDir_ + "/big.db"));
  EXPECT_FALSE(std::filesystem::exists(hcDir_ + "/meta.db"));
  EXPECT_EQ(job->smapRebuildStats["/a"].SmapRebuildEntryCount, 4u);
  EXPECT_EQ(fakevelmar::journal_of("free_qn_object").size(), stream.size() + 1);
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(CloudRebuild, DropMapDropsTheCloudCopyAndForcesPropDb) {
  auto x = object("/a/x");
  x.blob_checksum = std::string(32, 'x');
  fakevelmar::script_rebuild_stream({x});
  fakevelmar::Script drop;
  drop.fields["drop_map"] = "true";
  fakevelmar::script_export("init_map", drop);
  backup::Params p = params();
  auto job = openCloud(p);
  ASSERT_TRUE(job);
  hc_->MarkDirty("old.db", "/data/old");
  std::map<std::string, spec::FsetParams> req;
  req["/a"] = setParams("a");
  auto sets = job->InitFsets(req);
  ASSERT_TRUE(sets.ok()) << sets.error().Text();
  EXPECT_EQ(countMessage(*log_, "Dropping HCache from storage"), 1u);
  EXPECT_EQ((std::map<std::string, bool>{{"prop.db", true}}), synced());
  ASSERT_FALSE(job->EndAndClose(4));
}

TEST_F(CloudRebuild, FailuresFailTheRebuildAndGiveEveryObjectBack) {
  struct Case {
    const char* name;
    std::function<void(CloudRebuild&, std::vector<fakevelmar::ObjectRecord>&)> setup;
    const char* text;
  };
  std::vector<Case> cases = {
      {"orphan",
       [](CloudRebuild&, std::vector<fakevelmar::ObjectRecord>& s) { s.push_back(object("/orphan/z")); },
       "Found orphan object, failing the rebuild: /orphan/z"},
      {"path leaving the set",
       [](CloudRebuild&, std::vector<fakevelmar::ObjectRecord>& s) { s.push_back(object("/a/../x")); },
       "Found orphan object, failing the rebuild: /a/../x"},
      {"small file without a digest",
       [](CloudRebuild&, std::vector<fakevelmar::ObjectRecord>& s) { s.push_back(object("/a/nodigest")); },
       "failed to set blob checksum for path nodigest: blob checksum is empty for path nodigest"},
      {"hash-cache name in a writer",
       [](CloudRebuild&, std::vector<fakevelmar::ObjectRecord>& s) {
         auto o = object("/a/big");
         o.sync_method = "File1M";
         fakevelmar::script_hc_file_name("/a/big", {"", fakevelmar::EngineError{100001, "no hc name", false}});
         s.push_back(o);
       },
       "failed to get hcache file name for path /a/big"},
      {"hash-cache name in the reader",
       [](CloudRebuild&, std::vector<fakevelmar::ObjectRecord>& s) {
         auto o = object("/.metadata/m");
         o.sync_method = "File1M";
         fakevelmar::script_hc_file_name("/.metadata/m", {"", fakevelmar::EngineError{100001, "no hc name", false}});
         s.insert(s.begin(), o);
       },
       "no hc name"},
      {"hash-cache name leaving its folder",
       [](CloudRebuild&, std::vector<fakevelmar::ObjectRecord>& s) {
         auto o = object("/a/big");
         o.sync_method = "File1M";
         fakevelmar::script_hc_file_name("/a/big", {"../../victim", std::nullopt});
         s.push_back(o);
       },
       "invalid hcache file name '../../victim' for path /a/big"},
      {"sync of a hash-cache file",
       [](CloudRebuild& t, std::vector<fakevelmar::ObjectRecord>& s) {
         s.push_back(t.blockFile("/a/big", "big.db"));
         t.hc_->Fail(svctest::MemoryHCBL::Op::Sync, kit::New("store down"), "big.db");
       },
       "store down"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
    fakevelmar::script_root_listing({{"/", {}}});
    hc_ = std::make_shared<svctest::MemoryHCBL>();
    backup::Params p = params();
    // A fresh set list each time: the fake forgets the sets' folders on reset.
    p.ConfigDirPath = P(std::string("cfg-") + std::to_string(&c - cases.data()));
    std::filesystem::create_directories(p.ConfigDirPath);
    auto job = openCloud(p);
    ASSERT_TRUE(job);
    std::vector<fakevelmar::ObjectRecord> stream;
    for (int i = 0; i < 5; ++i) stream.push_back(object("/a/f" + std::to_string(i)));
    for (auto& o : stream) o.blob_checksum = std::string(20, 'd');
    c.setup(*this, stream);
    for (int i = 0; i < 5; ++i) {
      stream.push_back(object("/a/g" + std::to_string(i)));
      stream.back().blob_checksum = std::string(20, 'd');
    }
    fakevelmar::script_rebuild_stream(stream);
    std::map<std::string, spec::FsetParams> req;
    req["/a"] = setParams("a");
    auto r = job->InitFsets(req);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("failed to rebuild smap: failed to rebuild smap: "));
    EXPECT_THAT(r.error().Text(), HasSubstr(c.text));
    EXPECT_FALSE(job->smapRebuildDone);
    EXPECT_EQ(fakevelmar::journal_of("free_qn_object").size(), stream.size() + 1);
    EXPECT_EQ(fakevelmar::live_object_records(), 0);
    ASSERT_FALSE(job->EndAndClose(5));
  }
}

}  // namespace
