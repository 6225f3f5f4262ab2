// Backup-set runs over the engine client and the fake libvelmar, with real
// files read through the set's read handler, the real backup-set list and a
// scripted screener.
#include "backup/fset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "control.h"
#include "errors/errors.h"
#include "fs/linuxfs.h"
#include "fsetlist/fsetlist.h"
#include "smap/fset.h"
#include "svctest/capturing_logger.h"
#include "svctest/fake_backup_op.h"
#include "svctest/fake_clock.h"
#include "svctest/memory_hcbl.h"
#include "svctest/scripted_screener.h"
#include "svctest/temp_dir.h"
#include "types/msgpack.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using types::ChType;
using types::ObjType;

class Progress : public spec::ProgressLog {
 public:
  void Log(const std::string&) override {}
};

screener::spec::ItemPtr item(const std::string& rel, ObjType ot, ChType ct, uint64_t size = 0, uint64_t seq = 0) {
  auto it = std::make_shared<screener::spec::Item>();
  it->RelativePath = rel;
  it->ObjType = ot;
  it->ChType = ct;
  it->Stat.Size = size;
  it->Stat.MTime = 1700000000;
  it->CCSeqID = seq;
  return it;
}

std::string pattern(size_t n, char seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

// Calls on a read handler's files: a hook before each read, the data cut short.
class HookedFile : public dataio::BackupFile {
 public:
  HookedFile(std::unique_ptr<dataio::BackupFile> in, std::function<void(uint64_t)> hook, uint64_t shortBy,
             std::optional<kit::Bytes> special)
      : in_(std::move(in)), hook_(std::move(hook)), shortBy_(shortBy), special_(std::move(special)) {}
  kit::Error Commit(const kit::Error& e) override { return in_->Commit(e); }
  kit::Result<kit::Bytes> GetEAttr() override { return in_->GetEAttr(); }
  kit::Result<dataio::StatResult> GetStat() override { return in_->GetStat(); }
  fs::Ret<uint64_t> ReadAt(std::span<char> b, uint64_t off) override {
    if (hook_) hook_(off);
    if (shortBy_ && b.size() > shortBy_) return {in_->ReadAt(b.first(b.size() - shortBy_), off).value, nullptr};
    return in_->ReadAt(b, off);
  }
  kit::Result<kit::Bytes> ReadSpecial() override { return special_ ? *special_ : in_->ReadSpecial(); }

 private:
  std::unique_ptr<dataio::BackupFile> in_;
  std::function<void(uint64_t)> hook_;
  uint64_t shortBy_;
  std::optional<kit::Bytes> special_;
};

class HookedHandler : public dataio::ReadHandler {
 public:
  explicit HookedHandler(std::shared_ptr<dataio::ReadHandler> in) : in_(std::move(in)) {}
  kit::Result<kit::Bytes> GetID(const std::string& p, const std::string& t) override { return in_->GetID(p, t); }
  kit::Result<std::unique_ptr<dataio::BackupFile>> Prepare(const dataio::BackupObjParams& p) override {
    auto f = in_->Prepare(p);
    if (!f.ok() || (!hook && !shortBy && !special)) {
      return f;
    }
    return std::unique_ptr<dataio::BackupFile>(std::make_unique<HookedFile>(std::move(*f), hook, shortBy, special));
  }
  std::function<void(uint64_t)> hook;
  uint64_t shortBy = 0;
  std::optional<kit::Bytes> special;  // ReadSpecial's answer instead of the file's

 private:
  std::shared_ptr<dataio::ReadHandler> in_;
};

class ReaderConfig : public spec::FileReaderConfig {
 public:
  kit::Result<uint32_t> GetParallelReaders(const spec::FileReaderConfigParams&) override {
    ++readersAsked;
    return readers;
  }
  kit::Result<uint32_t> GetReadSize(const spec::FileReaderConfigParams&) override { return readSize; }
  uint32_t readers = 1, readSize = 1 << 20;
  std::atomic<int> readersAsked{0};
};

class FsetRun : public svctest::TempDirTest {
 public:
  using TempDirTest::P;
  void SetUp() override {
    TempDirTest::SetUp();
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
    log_ = std::make_shared<svctest::CapturingLogger>();
    fakevelmar::script_start_snapshot({"snap-1", "SHA-256", "off", "done", false});
    fakevelmar::set_max_small_attr_size(512);
    fakevelmar::set_sync_method_rule(fakevelmar::SyncMethodRule{64 << 10, "File1M"});
    std::filesystem::create_directories(P("src"));
    std::filesystem::create_directories(P("cfg"));
  }
  void TearDown() override {
    if (job_) {
      EXPECT_FALSE(job_->EndAndClose(4));
    }
    job_.reset();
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
    p.MemLimit = memLimit_;
    p.WorkloadType = spec::WorkloadEndPoint;
    p.Logger = log_;
    p.ProgressLogger = std::make_shared<Progress>();
    p.ConfigDirPath = P("cfg");
    p.IOThreads = 1;
    p.BlockingThreads = 4;
    return p;
  }

  // A job on the fake and one run over the scripted screener.
  std::shared_ptr<backup::fsetBackup> run(std::function<void(spec::FsetParams&, backup::fsetSettings&)> edit = {}) {
    p_ = params();
    auto j = backup::NewBackupJob(p_);
    EXPECT_TRUE(j.ok()) << j.error().Text();
    job_ = *j;
    auto* bj = dynamic_cast<backup::backupJob*>(job_.get());
    info_ = std::make_shared<types::Fset>();
    info_->Name = "set1";
    info_->SourcePath = P("src");
    info_->IOPath = P("src");
    info_->DestPath = "/dest";
    std::shared_ptr<types::FsetEntry> entry;
    EXPECT_FALSE(fsetlist::NewFsetEntry(info_, fsetlist::FsetState::Added, bj->lu, bj->fsetList, false, &entry));
    scr_ = std::make_shared<svctest::ScriptedScreener>();
    handler_ = std::make_shared<HookedHandler>(
        dataio::NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), info_, log_));
    fp_ = spec::FsetParams{};
    fp_.ReadHandler = handler_;
    fp_.FileWorkerCount = 8;
    fp_.FileDeleteWorkerCount = 8;
    backup::fsetSettings s;
    s.input = &fp_;
    s.smapHandle = fset::NewEmptySmap();
    s.screener = scr_;
    s.fset = entry;
    s.snapInfo = bj->snapInfo;
    s.lu = bj->lu;
    s.fsetList = bj->fsetList;
    s.progressLogger = bj->progressLogger;
    s.pauser = bj->pauser;
    s.logger = log_;
    s.maxSmallAttrSize = 512;
    s.hcConfigDir = P("hc");
    if (edit) edit(fp_, s);
    auto f = backup::newFset(s);
    EXPECT_TRUE(f.ok());
    return *f;
  }

  std::string file(const std::string& rel, const std::string& content) {
    std::ofstream(P("src/" + rel), std::ios::binary) << content;
    return content;
  }

  std::vector<fakevelmar::JournalEntry> calls(const std::string& name) { return fakevelmar::journal_of(name); }

  uint64_t memLimit_ = 100;
  backup::Params p_;
  spec::FsetParams fp_;
  std::shared_ptr<spec::BackupJob> job_;
  std::shared_ptr<types::Fset> info_;
  std::shared_ptr<svctest::ScriptedScreener> scr_;
  std::shared_ptr<HookedHandler> handler_;
  std::shared_ptr<svctest::CapturingLogger> log_;
  std::vector<std::string> before_;
};

// One changed item per case through a whole run.
TEST_F(FsetRun, ItemsTable) {
  struct Case {
    const char* name;
    std::function<screener::spec::ItemPtr(FsetRun&)> make;
    std::string itemErr;  // "" for none
    std::string runErr;   // "" for success
    std::function<void(const screener::spec::Item&)> check;
  } cases[] = {
      {"folder", [](FsetRun& t) {
         std::filesystem::create_directories(t.P("src/d"));
         return item("d", ObjType::Folder, ChType::Added);
       }, "", "",
       [](const screener::spec::Item& it) {
         EXPECT_EQ(it.SyncMethod, 1);
         bool seen = false;
         for (auto& c : fakevelmar::journal_of("create_folder")) seen |= c.args.find("\"/dest/d\"") != std::string::npos;
         EXPECT_TRUE(seen);
       }},
      {"small file", [](FsetRun& t) {
         t.file("a.txt", "hello");
         return item("a.txt", ObjType::RegularFile, ChType::Added, 5);
       }, "", "",
       [](const screener::spec::Item& it) {
         EXPECT_EQ(it.SyncMethod, 2);
         auto b = fakevelmar::blobs();
         ASSERT_EQ(b.size(), 1u);
         EXPECT_EQ(b[0].path, "/dest/a.txt");
         EXPECT_EQ(b[0].bytes, "hello");
         EXPECT_THAT(b[0].checksums, IsEmpty());
       }},
      {"block file File1M", [](FsetRun& t) {
         t.file("big", pattern(3 * (1 << 20) + 10));
         return item("big", ObjType::RegularFile, ChType::Modified, 3 * (1 << 20) + 10);
       }, "", "",
       [](const screener::spec::Item& it) {
         EXPECT_EQ(it.SyncMethod, 6);
         auto f = fakevelmar::files();
         ASSERT_EQ(f.size(), 1u);
         EXPECT_EQ(f[0].sync_method, "File1M");
         ASSERT_EQ(f[0].blocks.size(), 1u);  // "File1M" reads 4 MiB at a time
         EXPECT_EQ(f[0].blocks[0].offset, 0u);
         EXPECT_EQ(f[0].blocks[0].length, (3u << 20) + 10);
         EXPECT_TRUE(f[0].committed && f[0].closed);
       }},
      {"File256K is a block method", [](FsetRun& t) {
         fakevelmar::script_sync_method("/dest/q", "File256K");
         t.file("q", pattern((1 << 20) + 1));
         return item("q", ObjType::RegularFile, ChType::Added, (1 << 20) + 1);
       }, "", "",
       [](const screener::spec::Item& it) {
         EXPECT_EQ(it.SyncMethod, 4);
         auto f = fakevelmar::files();
         ASSERT_EQ(f.size(), 1u);
         ASSERT_EQ(f[0].blocks.size(), 2u);
         EXPECT_EQ(f[0].blocks[0].length, 1u << 20);
       }},
      {"File512K metadata update", [](FsetRun& t) {
         fakevelmar::script_sync_method("/dest/q", "File512K");
         t.file("q", "x");
         return item("q", ObjType::RegularFile, ChType::StatModified, 1);
       }, "", "",
       [](const screener::spec::Item& it) {
         EXPECT_EQ(it.SyncMethod, 5);
         auto f = fakevelmar::files();
         ASSERT_EQ(f.size(), 1u);
         EXPECT_THAT(f[0].blocks, IsEmpty());
         EXPECT_TRUE(f[0].committed);
       }},
      {"unknown method name", [](FsetRun& t) {
         fakevelmar::script_sync_method("/dest/u", "File3M");
         t.file("u", "x");
         return item("u", ObjType::RegularFile, ChType::Added, 1);
       }, "syncMethod 0 not supported", "error in ostrand: syncMethod 0 not supported", nullptr},
      {"NoChange", [](FsetRun&) { return item("n", ObjType::RegularFile, ChType::NoChange); },
       "Change type 'NoChange' is not supported in ostrand", "error in ostrand", nullptr},
      {"rename target", [](FsetRun&) { return item("n", ObjType::RegularFile, ChType::AddedRenameTarget); },
       "Change type 'AddedRenameTarget' is not supported in ostrand", "error in ostrand", nullptr},
      {"object type 3: the source refuses it first", [](FsetRun&) { return item("n", ObjType{3}, ChType::Added); },
       "undefined file type", "", nullptr},
      {"symlink", [](FsetRun& t) {
         std::filesystem::create_symlink("target/x", t.P("src/l"));
         return item("l", ObjType::SoftLinkFile, ChType::Added);
       }, "", "",
       [](const screener::spec::Item& it) {
         EXPECT_EQ(it.SyncMethod, 2);
         auto b = fakevelmar::blobs();
         ASSERT_EQ(b.size(), 1u);
         EXPECT_THAT(b[0].attr_names, ::testing::Contains("i"));
         EXPECT_EQ(b[0].bytes, "");
       }},
      {"special content empty", [](FsetRun& t) {
         ::mkfifo(t.P("src/p").c_str(), 0600);
         t.handler_->special = kit::Bytes::Empty();
         return item("p", ObjType::Pipe, ChType::Added);
       }, "", "",
       [](const screener::spec::Item&) {
         auto b = fakevelmar::blobs();
         ASSERT_EQ(b.size(), 1u);
         EXPECT_THAT(b[0].attr_names, ::testing::Contains("i"));
       }},
      {"special content nothing", [](FsetRun& t) {
         ::mkfifo(t.P("src/p").c_str(), 0600);
         t.handler_->special = kit::Bytes::Nil();
         return item("p", ObjType::Pipe, ChType::Added);
       }, "readSpecial returned nil", "",
       [](const screener::spec::Item&) { EXPECT_THAT(fakevelmar::blobs(), IsEmpty()); }},
      {"special file of non-zero size", [](FsetRun& t) {
         ::mkfifo(t.P("src/p").c_str(), 0600);
         return item("p", ObjType::Pipe, ChType::Added, 5);
       }, "special file size: 5 is non zero", "", nullptr},
      {"file deletion", [](FsetRun&) {
         auto it = item("gone", ObjType::RegularFile, ChType::Deleted);
         it->Stat.PrevSize = 77;
         it->Stat.PrevMTime = 1600000000;
         it->SyncMethod = 2;
         return it;
       }, "", "",
       [](const screener::spec::Item&) {
         auto c = fakevelmar::journal_of("delete_file");
         ASSERT_EQ(c.size(), 1u);
         EXPECT_THAT(c[0].args, HasSubstr("prev_size=77, prev_dusize=77, prev_mtime=1600000000"));
         EXPECT_THAT(c[0].args, HasSubstr("sync_method=\"FileBlob\""));
       }},
      {"folder deletion", [](FsetRun&) {
         auto it = item("gd", ObjType::Folder, ChType::Deleted);
         it->Stat.PrevSize = 5;
         it->Stat.PrevMTime = 1600000001;
         return it;
       }, "", "",
       [](const screener::spec::Item&) {
         auto c = fakevelmar::journal_of("delete_folder");
         ASSERT_EQ(c.size(), 1u);
         EXPECT_THAT(c[0].args, HasSubstr("prev_size=0, prev_dusize=0, prev_mtime=1600000001"));
       }},
      {"path outside the set", [](FsetRun&) { return item("../etc/passwd", ObjType::RegularFile, ChType::Added, 3); },
       "path outside the backup set", "",
       [](const screener::spec::Item&) {
         EXPECT_THAT(fakevelmar::journal_of("get_sync_method"), IsEmpty());
         EXPECT_THAT(fakevelmar::blobs(), IsEmpty());
       }},
      {"absolute path", [](FsetRun&) { return item("/etc/passwd", ObjType::Folder, ChType::Deleted); },
       "path outside the backup set", "",
       [](const screener::spec::Item&) { EXPECT_THAT(fakevelmar::journal_of("delete_folder"), IsEmpty()); }},
      {"engine error without hint fails the item alone", [](FsetRun& t) {
         fakevelmar::fail_path("backup_blob", "/dest/e", {100044, "not found", false});
         t.file("e", "x");
         return item("e", ObjType::RegularFile, ChType::Added, 1);
       }, "not found", "", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto f = run();
    auto it = c.make(*this);
    scr_->Push({it});
    scr_->Finish();
    kit::Error e = f->StartBackup();
    if (c.runErr.empty()) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      ASSERT_TRUE(e);
      EXPECT_THAT(e.Text(), HasSubstr(c.runErr));
      EXPECT_EQ(scr_->Aborts(), 1);
    }
    if (c.itemErr.empty()) {
      EXPECT_FALSE(it->Err) << it->Err.Text();
    } else {
      ASSERT_TRUE(it->Err);
      EXPECT_THAT(it->Err.Text(), HasSubstr(c.itemErr));
    }
    auto groups = scr_->Groups();
    size_t acked = 0;
    for (auto& g : groups) acked += g.items.size();
    EXPECT_EQ(acked, 1u);  // acknowledged once, also when it aborts the set
    if (c.check) c.check(*it);
  }
}

TEST_F(FsetRun, OverrideTo8M) {
  auto f = run([](spec::FsetParams& fp, backup::fsetSettings&) { fp.FeatureParams.OverrideSyncMethodTo8M = true; });
  file("small", "tiny");
  file("big", pattern(100 << 10));
  auto small = item("small", ObjType::RegularFile, ChType::Added, 4);
  auto big = item("big", ObjType::RegularFile, ChType::Added, 100 << 10);
  scr_->Push({small, big});
  scr_->Finish();
  ASSERT_FALSE(f->StartBackup());
  EXPECT_EQ(small->SyncMethod, 2);  // a "FileBlob" answer stays a small file
  EXPECT_EQ(big->SyncMethod, 8);
  auto fl = fakevelmar::files();
  ASSERT_EQ(fl.size(), 1u);
  EXPECT_EQ(fl[0].sync_method, "File8M");
  EXPECT_EQ(fakevelmar::blobs().size(), 1u);
}

TEST_F(FsetRun, SmallFileSizesAndChecksums) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t scanned;
    bool cksumAttr;
    std::string sent;
  } cases[] = {
      {"shrank", "abc", 10, false, "abc"},
      {"grew", "abcdefghij", 4, false, "abcd"},
      {"empty", "", 0, false, ""},
      {"checksum attribute", "hello", 5, true, "hello"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto f = run([&](spec::FsetParams& fp, backup::fsetSettings&) {
      if (c.cksumAttr) fp.FeatureParams.AttrBackupOption = types::AttrBackupCksum;
    });
    file("s", c.content);
    auto it = item("s", ObjType::RegularFile, ChType::Added, c.scanned);
    scr_->Push({it});
    scr_->Finish();
    ASSERT_FALSE(f->StartBackup());
    EXPECT_FALSE(it->Err) << it->Err.Text();
    auto b = fakevelmar::blobs();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].bytes, c.sent);
    EXPECT_EQ(it->Stat.Size, c.sent.size());
    if (c.cksumAttr) {
      EXPECT_THAT(b[0].attr_names, ::testing::Contains("Cksum"));
      ASSERT_EQ(b[0].checksums.size(), 1u);
      EXPECT_EQ(b[0].checksums.begin()->second.size(), 32u);  // SHA-256
    } else {
      EXPECT_THAT(b[0].checksums, IsEmpty());
      EXPECT_THAT(b[0].attr_names, ::testing::Not(::testing::Contains("Cksum")));
    }
    EXPECT_EQ(f->dataRead.load(), c.sent.size());
  }
}

TEST_F(FsetRun, CloudSmallFileSameDigestSendsEmptyBuffer) {
  auto f = run([&](spec::FsetParams&, backup::fsetSettings& s) { s.hcacheType = spec::CloudSQLiteHC; });
  file("same", "hello");
  file("changed", "world");
  // The stored digest of "same" is the one the engine computes now.
  auto same = item("same", ObjType::RegularFile, ChType::Modified, 5);
  auto changed = item("changed", ObjType::RegularFile, ChType::Modified, 5);
  changed->OldCksum = "old";
  {
    auto op = dynamic_cast<backup::backupJob*>(job_.get())->lu->GetNewChecksumOp(lumarc::HashAlgo::SHA256);
    ASSERT_TRUE(op.ok());
    std::string h = "hello";
    (void)(*op)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
    same->OldCksum = (*op)->Sum("").first;
  }
  scr_->Push({same, changed});
  scr_->Finish();
  ASSERT_FALSE(f->StartBackup());
  EXPECT_FALSE(same->Err);
  EXPECT_FALSE(changed->Err);  // the state map resets nothing and succeeds
  std::map<std::string, fakevelmar::BlobRecord> by;
  for (auto& b : fakevelmar::blobs()) by[b.path] = b;
  EXPECT_EQ(by["/dest/same"].bytes, "");
  EXPECT_EQ(by["/dest/same"].checksums.begin()->second, same->OldCksum);
  EXPECT_EQ(by["/dest/changed"].bytes, "world");
  EXPECT_EQ(same->NewCksum, same->OldCksum);
  EXPECT_EQ(changed->NewCksum.size(), 32u);
}

TEST_F(FsetRun, SmallFileOverMemoryLimitFailsOnlyThatItem) {
  memLimit_ = 100;  // MiB
  auto f = run();
  fakevelmar::script_sync_method("/dest/huge", "FileBlob");
  // A sparse file: the allocation is refused before anything is read.
  {
    std::ofstream(P("src/huge"));
    std::filesystem::resize_file(P("src/huge"), 101ull << 20);
  }
  file("ok", "fine");
  auto huge = item("huge", ObjType::RegularFile, ChType::Added, 101ull << 20);
  auto ok = item("ok", ObjType::RegularFile, ChType::Added, 4);
  scr_->Push({huge, ok});
  scr_->Finish();
  EXPECT_FALSE(f->StartBackup());
  ASSERT_TRUE(huge->Err);
  EXPECT_THAT(huge->Err.Text(), HasSubstr("exceeds memory limit"));
  EXPECT_FALSE(ok->Err);
}

TEST_F(FsetRun, ABlockFileTheEngineRefusesToStartFailsOnlyThatItem) {
  auto f = run();
  fakevelmar::script_sync_method("/dest/b", "File1M");
  fakevelmar::script_export("start_file", {{}, fakevelmar::EngineError{100001, "refused", false}});
  file("b", pattern(3 << 20));
  file("ok", "fine");
  auto b = item("b", ObjType::RegularFile, ChType::Added, 3 << 20);
  auto ok = item("ok", ObjType::RegularFile, ChType::Added, 4);
  scr_->Push({b, ok});
  scr_->Finish();
  EXPECT_FALSE(f->StartBackup());
  ASSERT_TRUE(b->Err);
  EXPECT_THAT(b->Err.Text(), HasSubstr("refused"));
  EXPECT_TRUE(fakevelmar::files().empty());
  EXPECT_FALSE(ok->Err) << ok->Err.Text();
}

TEST_F(FsetRun, BlockFileSizes) {
  const uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    uint64_t onDisk, scanned;
    uint64_t shortBy;  // the source answers this many bytes fewer, without end of file
    std::string itemErr;
    uint64_t sent;
    bool mismatchLogged;
  } cases[] = {
      {"shrank", 2 * MiB + 5, 3 * MiB, 0, "", 2 * MiB + 5, true},
      {"grew", 3 * MiB, 2 * MiB + 1, 0, "", 2 * MiB + 1, false},
      {"empty", 0, 0, 0, "", 0, false},
      {"short read without end of file", 3 * MiB, 3 * MiB, 7, "block misalignment", 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto f = run();
    fakevelmar::script_sync_method("/dest/b", "File1M");
    file("b", pattern(c.onDisk));
    handler_->shortBy = c.shortBy;
    auto it = item("b", ObjType::RegularFile, ChType::Added, c.scanned);
    scr_->Push({it});
    scr_->Finish();
    EXPECT_FALSE(f->StartBackup());
    auto fl = fakevelmar::files();
    ASSERT_EQ(fl.size(), 1u);
    EXPECT_TRUE(fl[0].closed);
    if (!c.itemErr.empty()) {
      ASSERT_TRUE(it->Err);
      EXPECT_THAT(it->Err.Text(), HasSubstr(c.itemErr));
      EXPECT_FALSE(fl[0].committed);
      continue;
    }
    EXPECT_FALSE(it->Err) << it->Err.Text();
    EXPECT_TRUE(fl[0].committed);
    uint64_t total = 0;
    for (auto& b : fl[0].blocks) total += b.length;
    EXPECT_EQ(total, c.sent);
    EXPECT_EQ(it->Stat.Size, c.sent);
    EXPECT_EQ(log_->Contains("Stat size and upload size mismatch"), c.mismatchLogged);
    auto commits = fakevelmar::journal_of("commit_file");
    ASSERT_EQ(commits.size(), 1u);
  }
}

TEST_F(FsetRun, ReaderConfiguration) {
  const uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    uint32_t readSize, readers;
    bool cksum, live, cloud;
    uint64_t shortBy;
    std::string itemErr;
    int readersAsked;
  } cases[] = {
      {"parallel", 1 * MiB, 3, false, false, false, 0, "", 1},
      {"parallel short read", 1 * MiB, 3, false, false, false, 1, "short read", 1},
      {"not a multiple of the block", 1000000, 3, false, false, false, 0, "expecting read size (1000000)", 0},
      {"checksums: one reader", 1 * MiB, 3, true, false, false, 0, "", 0},
      {"live backup: one reader", 1 * MiB, 3, false, true, false, 0, "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto cfg = std::make_shared<ReaderConfig>();
    cfg->readSize = c.readSize;
    cfg->readers = c.readers;
    auto f = run([&](spec::FsetParams& fp, backup::fsetSettings& s) {
      s.fileReaderConfigHandler = cfg;
      if (c.cksum) fp.FeatureParams.AttrBackupOption = types::AttrBackupCksum;
    });
    scr_->SetLive(c.live);
    fakevelmar::script_sync_method("/dest/b", "File1M");
    file("b", pattern(4 * MiB + 3));
    handler_->shortBy = c.shortBy;
    auto it = item("b", ObjType::RegularFile, ChType::Added, 4 * MiB + 3);
    scr_->Push({it});
    scr_->Finish();
    EXPECT_FALSE(f->StartBackup());
    EXPECT_EQ(cfg->readersAsked.load(), c.readersAsked);
    if (!c.itemErr.empty()) {
      ASSERT_TRUE(it->Err);
      EXPECT_THAT(it->Err.Text(), HasSubstr(c.itemErr));
      continue;
    }
    EXPECT_FALSE(it->Err) << it->Err.Text();
    auto fl = fakevelmar::files();
    ASSERT_EQ(fl.size(), 1u);
    std::set<uint64_t> offsets;
    for (auto& b : fl[0].blocks) offsets.insert(b.offset);
    EXPECT_EQ(offsets, (std::set<uint64_t>{0, MiB, 2 * MiB, 3 * MiB, 4 * MiB}));
  }
}

TEST_F(FsetRun, AbortMidwayInBlockFile) {
  auto f = run();
  fakevelmar::script_sync_method("/dest/b", "File1M");
  file("b", pattern(12 << 20));
  handler_->hook = [&](uint64_t off) {
    if (off == (4u << 20)) f->abort();
  };
  auto it = item("b", ObjType::RegularFile, ChType::Added, 12 << 20);
  scr_->Push({it});
  scr_->Finish();
  kit::Error e = f->StartBackup();
  // Nothing recorded the abort as an error, but the set is not committed.
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), HasSubstr("backup job abort detected in fset commit"));
  EXPECT_TRUE(it->Aborted);
  EXPECT_FALSE(it->Err);
  auto fl = fakevelmar::files();
  ASSERT_EQ(fl.size(), 1u);
  EXPECT_FALSE(fl[0].committed);
  EXPECT_TRUE(fl[0].closed);
  EXPECT_EQ(scr_->Closes(), 0);
  // Every buffer went back (the ledger check of TearDown).
}

TEST_F(FsetRun, ThousandItemsAcknowledgedOnceInGroups) {
  auto f = run();
  screener::spec::ItemList batch;
  for (int i = 0; i < 1000; ++i) {
    std::filesystem::create_directories(P("src/d" + std::to_string(i)));
    batch.push_back(item("d" + std::to_string(i), ObjType::Folder, ChType::Added, 0, i + 1));
    if (batch.size() == 100) {
      scr_->Push(std::move(batch));
      batch.clear();
    }
  }
  scr_->Finish();
  ASSERT_FALSE(f->StartBackup());
  std::map<std::string, int> seen;
  for (auto& g : scr_->Groups()) {
    EXPECT_LE(g.items.size(), 200u);
    for (auto& it : g.items) ++seen[it->RelativePath];
  }
  EXPECT_EQ(seen.size(), 1000u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  EXPECT_EQ(calls("create_folder").size(), 1001u);  // and the set's own folder
  EXPECT_EQ(scr_->Closes(), 1);
}

TEST_F(FsetRun, AcknowledgementByCountOrPause) {
  svctest::FakeClockScope clock;
  auto f = run([](spec::FsetParams& fp, backup::fsetSettings&) { fp.DoneQueueCountThreshold = 3; });
  for (int i = 0; i < 7; ++i) std::filesystem::create_directories(P("src/d" + std::to_string(i)));
  kit::Error result;
  std::atomic<bool> finished{false};
  kit::Thread t = *kit::Thread::Start([&] {
    result = f->StartBackup();
    finished = true;
  });
  auto waitGroups = [&](size_t n) {
    for (int i = 0; i < 2000 && scr_->Groups().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return scr_->Groups().size();
  };
  // The set's four timers (the done worker's among them) are armed once it has started.
  EXPECT_TRUE(clock.fc->AwaitScheduled(4));
  // One item a second: never a 2 s pause, so only full groups go.
  for (int i = 0; i < 4; ++i) {
    const uint64_t armed = clock.fc->Scheduled();
    scr_->Push({item("d" + std::to_string(i), ObjType::Folder, ChType::Added)});
    // The done worker re-arms its timer after each item; time moves only after that.
    EXPECT_TRUE(clock.fc->AwaitScheduled(armed + 1));
    clock.fc->Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(waitGroups(1), 1u);
  EXPECT_EQ(scr_->Groups()[0].items.size(), 3u);
  // A pause of 2 s sends the partial group.
  clock.fc->Advance(std::chrono::seconds(2));
  EXPECT_EQ(waitGroups(2), 2u);
  EXPECT_EQ(scr_->Groups()[1].items.size(), 1u);
  scr_->Finish();
  t.Join();
  EXPECT_FALSE(result);
}

TEST_F(FsetRun, AllDeletionBatchAndNonLiveWalk) {
  auto f = run([](spec::FsetParams& fp, backup::fsetSettings&) { fp.FeatureParams.StatBeforeUpload = true; });
  scr_->SetLive(false);
  screener::spec::ItemList b;
  for (int i = 0; i < 5; ++i) b.push_back(item("x" + std::to_string(i), ObjType::Folder, ChType::Deleted));
  scr_->Push(b);
  scr_->Finish();
  ASSERT_FALSE(f->StartBackup());
  EXPECT_EQ(calls("delete_folder").size(), 5u);
  EXPECT_FALSE(f->statBeforeUpload);
}

TEST_F(FsetRun, FailingDoneBatch) {
  auto f = run();
  std::filesystem::create_directories(P("src/d"));
  scr_->FailDoneFrom(0, kit::New("disk full"));
  scr_->Push({item("d", ObjType::Folder, ChType::Added)});
  scr_->Finish();
  kit::Error e = f->StartBackup();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "error in ostrand: failed to done items batch: disk full");
  EXPECT_EQ(scr_->Aborts(), 1);
  EXPECT_EQ(scr_->Closes(), 0);
}

TEST_F(FsetRun, ExpiredWindowAbortsBeforeFirstBatch) {
  auto f = run();
  fakevelmar::set_window_expired(true);
  std::filesystem::create_directories(P("src/d"));
  scr_->Push({item("d", ObjType::Folder, ChType::Added)});
  kit::Error e = f->StartBackup();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "error in ostrand: backup window expired");
  auto* je = errors::AsJobError(e);
  ASSERT_NE(je, nullptr);
  EXPECT_EQ(je->Code(), 100031);
  EXPECT_TRUE(je->IsAbortable());
  EXPECT_EQ(scr_->BatchesTaken(), 0);
  EXPECT_THAT(calls("create_folder"), IsEmpty());
}

TEST_F(FsetRun, ShortRunChecksWindowOnce) {
  svctest::FakeClockScope clock;
  auto f = run();
  scr_->Finish();
  ASSERT_FALSE(f->StartBackup());
  EXPECT_EQ(calls("get_backup_state").size(), 1u);
}

TEST_F(FsetRun, CloudBlockFileFetchesAndReturnsItsHashCacheFile) {
  auto hc = std::make_shared<svctest::MemoryHCBL>();
  auto f = run([&](spec::FsetParams&, backup::fsetSettings& s) {
    s.hcacheType = spec::CloudSQLiteHC;
    s.hcSyncer = hc;
  });
  fakevelmar::Script name;
  name.fields["buf"] = "x.db";
  fakevelmar::script_export("get_hcache_file_name", name);
  fakevelmar::script_sync_method("/dest/b", "File1M");
  file("b", pattern((5 << 20) + 3));
  auto up = item("b", ObjType::RegularFile, ChType::Added, (5 << 20) + 3);
  scr_->Push({up});
  scr_->Finish();
  ASSERT_FALSE(f->StartBackup());
  EXPECT_FALSE(up->Err) << up->Err.Text();
  EXPECT_EQ(up->NewCksum.size(), 32u);  // the cloud mode always knows the content digest
  ASSERT_EQ(hc->Syncs().size(), 1u);
  EXPECT_EQ(hc->Syncs()[0].cloudName, "x.db");
  EXPECT_FALSE(hc->Syncs()[0].force);
  EXPECT_THAT(hc->Dirty(), IsEmpty());  // fetched, marked, returned
  EXPECT_EQ(hc->Files().count("x.db"), 1u);
  EXPECT_FALSE(std::filesystem::exists(P("hc/x.db")));
}

TEST_F(FsetRun, CloudDeletionsCleanTheHashCache) {
  auto hc = std::make_shared<svctest::MemoryHCBL>();
  ASSERT_FALSE(hc->Sync("/somewhere/x.db", "x.db", true));
  auto f = run([&](spec::FsetParams&, backup::fsetSettings& s) {
    s.hcacheType = spec::CloudSQLiteHC;
    s.hcSyncer = hc;
  });
  fakevelmar::Script name;
  name.fields["buf"] = "x.db";
  fakevelmar::script_export("get_hcache_file_name", name);
  auto block = item("old", ObjType::RegularFile, ChType::Deleted);
  block->SyncMethod = 6;
  auto small = item("small", ObjType::RegularFile, ChType::Deleted);
  small->SyncMethod = 2;  // the state map resets nothing and succeeds
  scr_->Push({block, small});
  scr_->Finish();
  ASSERT_FALSE(f->StartBackup());
  EXPECT_FALSE(block->Err) << block->Err.Text();
  EXPECT_FALSE(small->Err) << small->Err.Text();
  EXPECT_THAT(hc->Files(), IsEmpty());
  EXPECT_EQ(calls("delete_file").size(), 2u);
  EXPECT_EQ(calls("get_hcache_file_name").size(), 1u);
}

TEST_F(FsetRun, StatBeforeUploadSizes) {
  auto f = run([](spec::FsetParams& fp, backup::fsetSettings&) { fp.FeatureParams.StatBeforeUpload = true; });
  std::filesystem::create_directories(P("src/d"));
  file("g", "grown!");
  auto dir = item("d", ObjType::Folder, ChType::Added, 5);
  auto grown = item("g", ObjType::RegularFile, ChType::Modified, 2);
  scr_->Push({dir, grown});
  scr_->Finish();
  ASSERT_FALSE(f->StartBackup());
  EXPECT_FALSE(dir->Err) << dir->Err.Text();
  EXPECT_EQ(dir->Stat.Size, 0u);  // whatever the fresh stat says
  EXPECT_FALSE(grown->Err) << grown->Err.Text();
  EXPECT_EQ(grown->Stat.Size, 6u);  // the fresh stat, not the scan's
  for (auto& b : fakevelmar::blobs()) {
    if (b.path == "/dest/g") {
      EXPECT_EQ(b.bytes, "grown!");
    }
  }
}

TEST_F(FsetRun, ConflictWaitsAndAbortWakesBlockedSteps) {
  auto f = run();
  std::filesystem::create_directories(P("src/a"));
  scr_->FailConflict(1, kit::New("conflict"));
  scr_->HoldConflict(2);
  auto failed = item("a", ObjType::Folder, ChType::Added, 0, 1);
  auto held = item("a", ObjType::Folder, ChType::Modified, 0, 2);
  scr_->Push({failed, held});
  // The job is paused and the second item waits for its clearance: an abort
  // must free both the gate and the wait.
  auto* bj = dynamic_cast<backup::backupJob*>(job_.get());
  kit::Error result;
  kit::Thread t = *kit::Thread::Start([&] { result = f->StartBackup(); });
  // Both steps must be reached before the abort: an item not yet pulled when the
  // abort lands is never processed, and would test nothing.
  for (int i = 0; i < 20000 && (scr_->Groups().empty() || scr_->HeldWaits() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(scr_->HeldWaits(), 1);
  bj->pauser->Pause();
  f->abort();
  t.Join();
  bj->pauser->Resume();
  ASSERT_TRUE(failed->Err);
  EXPECT_EQ(failed->Err.Text(), "conflict");
  EXPECT_FALSE(errors::AsJobError(failed->Err)->IsAbortable());
  ASSERT_TRUE(held->Err);
  EXPECT_EQ(held->Err.Text(), "backup job abort detected in processItem");
  ASSERT_TRUE(result);
  EXPECT_EQ(result.Text(), "backup job abort detected in fset commit");
}

TEST_F(FsetRun, StatisticsAndEstimatesWithForceDeletionRun) {
  auto del = std::make_shared<svctest::ScriptedScreener>();
  auto f = run([&](spec::FsetParams&, backup::fsetSettings& s) { s.forceDeleteScreener = del; });
  types::ScanStats a, b;
  a.ScanComplete = true;
  a.SnapshotSuccess = true;
  a.FileAdded = 3;
  a.MaxDepth = 2;
  a.IsSpecialFset = true;
  a.FileDistBySize = {{"<1K", 1, 10}, {"<1M", 2, 2000}};
  b.ScanComplete = false;
  b.SnapshotSuccess = true;
  b.FileDeleted = 4;
  b.FileAdded = 1;
  b.MaxDepth = 7;
  b.FileDistBySize = {{"<1M", 1, 100}};
  scr_->SetStats(a);
  del->SetStats(b);
  scr_->SetEstimate(a);
  del->SetEstimate(b);
  auto st = f->GetStats();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->ScanStats.ScanComplete);
  EXPECT_TRUE(st->ScanStats.SnapshotSuccess);
  EXPECT_EQ(st->ScanStats.FileAdded, 4u);
  EXPECT_EQ(st->ScanStats.FileDeleted, 4u);
  EXPECT_EQ(st->ScanStats.MaxDepth, 7u);
  EXPECT_TRUE(st->ScanStats.IsSpecialFset);  // the main run's
  EXPECT_EQ(st->ScanStats.FileDistBySize, (std::vector<types::SizeDist>{{"<1K", 1, 10}, {"<1M", 3, 2100}}));
  auto est = f->Estimate();
  ASSERT_TRUE(est.ok());
  EXPECT_EQ(est->FileAdded, 4u);
  del->SetEstimate({}, kit::New("walk failed"));
  est = f->Estimate();
  ASSERT_FALSE(est.ok());
  EXPECT_EQ(est.error().Text(), "walk failed");
  f->dataRead = 3000;
  f->readTime = 1500000000;  // 1.5 s: one whole second
  st = f->GetStats();
  EXPECT_EQ(st->DiskRate, 3000u);
  EXPECT_TRUE(f->IsFullScan());  // a new set is walked in full
}

TEST_F(FsetRun, FileInProgressQueue) {
  backup::syncInfo s;
  for (int i = 0; i < 60; ++i) s.SetFileInProgress({"f" + std::to_string(i), false});
  EXPECT_EQ(s.GetFileInProgress().FileName, "f0");
  for (int i = 1; i < 50; ++i) s.GetFileInProgress();
  EXPECT_EQ(s.GetFileInProgress().FileName, "f59");  // queue empty: the last record
  s.DrainFileInProgress();
  EXPECT_EQ(s.GetFileInProgress(), spec::FileSync{});
}

// ---------------------------------------------------------------------------
// Commit, on the in-memory session that records folder attributes.

// The empty state map, counting what a deleted set's commit does to it.
class CountingSmap : public screener::spec::SMAPCrud {
 public:
  kit::Error AddInFlight(const std::vector<fset::spec::UncommitedEntry>&) override { return nullptr; }
  void Close() override {}
  kit::Error Drop() override {
    ++drops;
    return nullptr;
  }
  kit::Error Fail(const std::vector<fset::spec::UncommitedEntry>&) override { return nullptr; }
  kit::Error GetObjectByPath(const std::string&, std::optional<fset::spec::Entry>*) override { return nullptr; }
  kit::Error Insert(const std::vector<fset::spec::Entry>&) override { return nullptr; }
  bool IsValid() override { return true; }
  kit::Error ReInit() override {
    ++reinits;
    return nullptr;
  }
  kit::Error ResetBlobFileChecksum(const fset::spec::ResetBlobParams&) override { return nullptr; }
  int drops = 0, reinits = 0;
};

class Commit : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(P("src"));
    log_ = std::make_shared<svctest::CapturingLogger>();
    lu_ = svctest::FakeBackupOp::New();
    ASSERT_FALSE(fsetlist::New(log_, std::make_shared<Progress>(), dir_, 4, &list_));
  }
  void TearDown() override {
    list_->Close();
    TempDirTest::TearDown();
  }
  std::shared_ptr<backup::fsetBackup> make(fsetlist::FsetState state, bool sourceChanged,
                                           std::shared_ptr<svctest::ScriptedScreener> scr,
                                           std::shared_ptr<screener::spec::SMAPCrud> smap) {
    auto info = std::make_shared<types::Fset>();
    info->Name = "set1";
    info->SourcePath = P("src");
    info->IOPath = P("src");
    info->DestPath = "/dest";
    info->SetPrevSourcePath(P("old"));
    std::shared_ptr<types::FsetEntry> entry;
    EXPECT_FALSE(fsetlist::NewFsetEntry(info, state, lu_, list_, sourceChanged, &entry));
    fp_ = spec::FsetParams{};
    fp_.ReadHandler = dataio::NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), info, log_);
    fp_.FeatureParams.ForceDeleteOnSourcePathChange = true;
    backup::fsetSettings s;
    s.input = &fp_;
    s.smapHandle = smap;
    s.screener = scr;
    s.fset = entry;
    s.lu = lu_;
    s.fsetList = list_;
    s.logger = log_;
    return *backup::newFset(s);
  }

  spec::FsetParams fp_;
  std::shared_ptr<svctest::CapturingLogger> log_;
  std::shared_ptr<svctest::FakeBackupOp> lu_;
  std::shared_ptr<fsetlist::spec::FsetList> list_;
};

TEST_F(Commit, FolderAttributes) {
  struct Case {
    const char* name;
    screener::spec::JournalAndSnapState states;
    std::vector<std::string> keys;
  } cases[] = {
      {"no states", {}, {"k", "l", "m", "o"}},
      {"journal and snapshot", {kit::Bytes("J"), kit::Bytes("S")}, {"k", "l", "m", "n", "o", "p"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scr = std::make_shared<svctest::ScriptedScreener>();
    scr->SetStates(c.states);
    auto f = make(fsetlist::FsetState::Added, false, scr, fset::NewEmptySmap());
    size_t before = lu_->FolderCalls().size();
    ASSERT_FALSE(f->commit());
    auto calls = lu_->FolderCalls();
    ASSERT_EQ(calls.size(), before + 1);
    auto& fc = calls.back();
    EXPECT_EQ(fc.path, "/dest");
    EXPECT_TRUE(fc.skipBatchWait);
    std::vector<std::string> keys;
    for (auto& [k, v] : fc.attrs) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(fc.attrs["m"].AttrBuf.str(), std::string(1, '\x01'));
    EXPECT_EQ(fc.attrs["k"].AttrBuf.str(), "");
    EXPECT_EQ(fc.attrs["o"].AttrBuf.str(), "set1");
    fsetlist::spec::ContentRule rule;
    ASSERT_FALSE(msgpack::unmarshal(fc.attrs["l"].AttrBuf.str(), rule, msgpack::kMaxReadSize));
    EXPECT_EQ(rule.SourcePath, P("src"));
    EXPECT_FALSE(rule.PendingFullScan);
    EXPECT_GT(fc.stat.Mtime, 0);
  }
}

TEST_F(Commit, RemovedSetWithMissedFileKeepsItsEntry) {
  auto scr = std::make_shared<svctest::ScriptedScreener>();
  types::ScanStats st;
  st.FileMissed = 1;
  scr->SetStats(st);
  ASSERT_FALSE(list_->UpdateOrInsert({"set1", "/dest", 1, kit::Bytes("r"), {}, {}, {}}));
  auto f = make(fsetlist::FsetState::Deleted, false, scr, fset::NewEmptySmap());
  EXPECT_FALSE(f->commit());
  std::string cookie;
  EXPECT_FALSE(list_->GetFsetCookie("/dest", &cookie));
  EXPECT_TRUE(log_->Contains("Failed to delete all files, not deleting the fset entry from fset list"));
  EXPECT_TRUE(lu_->FolderCalls().empty());
}

TEST_F(Commit, ForceDeletionWithMissedFolderFailsAndSetDoesNotRun) {
  auto main = std::make_shared<svctest::ScriptedScreener>();
  auto del = std::make_shared<svctest::ScriptedScreener>();
  types::ScanStats st;
  st.FolderMissed = 1;
  del->SetStats(st);
  del->Finish();
  auto info = std::make_shared<types::Fset>();
  info->Name = "set1";
  info->SourcePath = P("src");
  info->IOPath = P("src");
  info->DestPath = "/dest";
  info->SetPrevSourcePath(P("old"));
  std::shared_ptr<types::FsetEntry> entry;
  ASSERT_FALSE(fsetlist::NewFsetEntry(info, fsetlist::FsetState::Modified, lu_, list_, true, &entry));
  fp_ = spec::FsetParams{};
  fp_.ReadHandler = dataio::NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), info, log_);
  fp_.FeatureParams.ForceDeleteOnSourcePathChange = true;
  backup::fsetSettings s;
  s.input = &fp_;
  s.smapHandle = fset::NewEmptySmap();
  s.screener = main;
  s.forceDeleteScreener = del;
  s.fset = entry;
  s.lu = lu_;
  s.fsetList = list_;
  s.logger = log_;
  auto f = *backup::newFset(s);
  kit::Error e = f->StartBackup();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "error in fset delete during force deletion: failed to delete all files in the fset");
  EXPECT_EQ(main->Walks(), 0);
  EXPECT_EQ(del->Walks(), 1);
  // Only the pending mark with the previous source path was written.
  auto calls = lu_->FolderCalls();
  ASSERT_EQ(calls.size(), 1u);
  fsetlist::spec::ContentRule rule;
  ASSERT_FALSE(msgpack::unmarshal(calls[0].attrs["l"].AttrBuf.str(), rule, msgpack::kMaxReadSize));
  EXPECT_EQ(rule.SourcePath, P("old"));
  EXPECT_TRUE(rule.PendingFullScan);
}

TEST_F(Commit, ForceDeletionThenBackupWritesTheFolderThreeTimes) {
  auto main = std::make_shared<svctest::ScriptedScreener>();
  auto del = std::make_shared<svctest::ScriptedScreener>();
  main->Finish();
  del->Finish();
  auto info = std::make_shared<types::Fset>();
  info->Name = "set1";
  info->SourcePath = P("src");
  info->IOPath = P("src");
  info->DestPath = "/dest";
  info->WorkloadCustomAttrs = kit::Bytes("w");
  info->Type = 1;
  info->SetPrevSourcePath(P("old"));
  std::shared_ptr<types::FsetEntry> entry;
  ASSERT_FALSE(fsetlist::NewFsetEntry(info, fsetlist::FsetState::Modified, lu_, list_, true, &entry));
  fp_ = spec::FsetParams{};
  fp_.ReadHandler = dataio::NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), info, log_);
  fp_.FeatureParams.ForceDeleteOnSourcePathChange = true;
  auto smap = std::make_shared<CountingSmap>();
  backup::fsetSettings s;
  s.input = &fp_;
  s.smapHandle = smap;
  s.screener = main;
  s.forceDeleteScreener = del;
  s.fset = entry;
  s.lu = lu_;
  s.fsetList = list_;
  s.logger = log_;
  auto f = *backup::newFset(s);
  ASSERT_FALSE(f->StartBackup());
  EXPECT_EQ(smap->reinits, 1);
  EXPECT_EQ(smap->drops, 0);
  auto calls = lu_->FolderCalls();
  ASSERT_EQ(calls.size(), 3u);
  struct Want {
    std::string source;
    bool pending;
    bool extras;
  } want[] = {{P("old"), true, false}, {P("src"), true, true}, {P("src"), false, true}};
  for (size_t i = 0; i < 3; ++i) {
    fsetlist::spec::ContentRule rule;
    ASSERT_FALSE(msgpack::unmarshal(calls[i].attrs["l"].AttrBuf.str(), rule, msgpack::kMaxReadSize));
    EXPECT_EQ(rule.SourcePath, want[i].source) << i;
    EXPECT_EQ(rule.PendingFullScan, want[i].pending) << i;
    EXPECT_EQ(calls[i].attrs.count("r"), want[i].extras ? 1u : 0u) << i;
  }
  EXPECT_EQ(calls[1].attrs.count("FsetType"), 1u);
  EXPECT_EQ(calls[2].attrs.count("FsetType"), 0u);
  EXPECT_EQ(main->Closes(), 1);
}

TEST_F(Commit, FolderHandleCommittedOnceOnFailure) {
  auto scr = std::make_shared<svctest::ScriptedScreener>();
  lu_->Inject(svctest::FakeBackupOp::Op::CreateFolderV2,
              svctest::FakeBackupOp::Fault::Err(lumarc::NewLumarcError(kit::New("nope"), 100094, false)));
  auto f = make(fsetlist::FsetState::Added, false, scr, fset::NewEmptySmap());
  kit::Error e = f->commit();
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::AsJobError(e)->Code(), 100094);
  // The folder's descriptor is closed: nothing of the set stays open.
  int open = 0;
  for (const auto& d : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(d.path(), ec).string() == P("src")) ++open;
  }
  EXPECT_EQ(open, 0);
}

}  // namespace
