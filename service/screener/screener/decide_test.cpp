#include <gtest/gtest.h>

#include <cerrno>

#include "metaio/handlers.h"
#include "screener/errors.h"
#include "screener/test_fixture.h"
#include "svcerror/fs_error.h"

namespace screener::testing {
namespace {

using types::ChType;
using types::ObjType;
using Counter = uint64_t types::ScanStats::*;

// The disk handler that also judges older metadata detectors.
class ComparingMeta : public metaio::refMetaIoHandler, public metaio::LegacyMetaCDComparator {
 public:
  types::ChType CompareMetaCD(const std::string&, const kit::Bytes&, const kit::Bytes&) override { return answer; }
  types::ChType answer = types::ChType::NoChange;
};

using ScreenerDecide = ScreenerTest;

TEST_F(ScreenerDecide, ChangeTypes) {
  struct Case {
    const char* name;
    bool forceScan, syncAttrs, comparer;
    types::ScanType scan;
    std::string srcMeta, storedMeta, srcData, storedData;
    ChType want;
  } cases[] = {
      {"unchanged", false, false, false, types::ScanType::Full, "m", "m", "d", "d", ChType::NoChange},
      {"data differs", false, false, false, types::ScanType::Full, "m", "m", "d2", "d", ChType::Modified},
      {"data length differs", false, false, false, types::ScanType::Full, "m", "m", std::string("d\0", 2), "d",
       ChType::Modified},
      {"force scan", true, false, false, types::ScanType::Full, "m", "m", "d", "d", ChType::Modified},
      {"metadata only", false, false, false, types::ScanType::Full, "m2", "m", "d", "d", ChType::StatModified},
      {"metadata with additional attrs", false, true, false, types::ScanType::Full, "m2", "m", "d", "d",
       ChType::Modified},
      {"unchanged with additional attrs", false, true, false, types::ScanType::Full, "m", "m", "d", "d",
       ChType::NoChange},
      {"comparer in a full scan", false, true, true, types::ScanType::Full, "m2", "m", "d", "d", ChType::NoChange},
      {"comparer not asked in a change-list walk", false, false, true, types::ScanType::Incremental, "m2", "m", "d",
       "d", ChType::StatModified},
  };
  for (const auto& c : cases) {
    snap->info.CacheResync = c.forceScan;
    auto p = BaseParams();
    p.SyncAdditionalAttrs = c.syncAttrs;
    if (c.comparer) {
      auto m = std::make_shared<ComparingMeta>();
      m->fs = std::make_shared<linuxfs::LinuxFS>();
      m->fset = std::make_shared<types::Fset>(set);
      p.MetaHandle = m;
    }
    Build(p);
    s->scanType.store(static_cast<uint8_t>(c.scan));
    EXPECT_EQ(w->detectChangeType("a", c.srcMeta, c.storedMeta, c.srcData, c.storedData), c.want) << c.name;
    s.reset();
    smap->Close();
  }
}

types::DirEntry Entry(const std::string& name, ObjType t, uint64_t size = 10) {
  types::DirEntry e;
  e.Name = name;
  e.Type = t;
  e.FileInfo.Type = t;
  e.FileInfo.Stat.Size = size;
  return e;
}

TEST_F(ScreenerDecide, FilterRules) {
  struct Case {
    const char* name;
    std::string path;
    types::DirEntry entry;
    std::function<void(spec::Params&, types::ContentRule&, types::Fset&)> setup;
    bool out;
    std::vector<std::pair<Counter, uint64_t>> counts;
    std::string logLine;     // expected in the job log ("" none)
    std::string missedLine;  // expected in the missed-file log
    std::string skippedLine;
  };
  auto none = [](spec::Params&, types::ContentRule&, types::Fset&) {};
  auto special = [](types::SpecialFileType t) {
    return [t](spec::Params& p, types::ContentRule&, types::Fset&) { p.BackupSpecialFiles = t; };
  };
  auto maxLen = [](uint64_t n) {
    return [n](spec::Params& p, types::ContentRule&, types::Fset& f) {
      p.MaxAllowedPathLength = n;
      f.DestPath = "/abc";
    };
  };
  auto encrypted = [](types::DirEntry e) {
    e.Flag = types::Encrypted;
    return e;
  };
  types::DirEntry gone = Entry("g", ObjType::RegularFile);
  gone.Err = ::errors::NewFsError(kit::NewPathError("lstat", "g", ENOENT), 300001);
  using S = types::ScanStats;
  const std::vector<Case> cases = {
      {"unknown", "u", Entry("u", ObjType::Unknown), none, true, {{&S::FileUnknown, 1}},
       "File of type 'Unknown' found", "", ""},
      {"reparse point", "r", Entry("r", ObjType::ReparsePoint, 77), none, true, {{&S::ReparsePointSkipped, 1}},
       "Skipping reparse point", "", "FileSize = 77 bytes, Error = file is a reparse point"},
      {"pipe, links only", "p", Entry("p", ObjType::Pipe), special(types::SpecialFileType::KeepLinksOnly), true,
       {{&S::SpecialFilesSkipped, 1}}, "Skipping file of special type", "", ""},
      {"link, links only", "l", Entry("l", ObjType::SoftLinkFile), special(types::SpecialFileType::KeepLinksOnly),
       false, {}, "", "", ""},
      {"pipe, all", "p", Entry("p", ObjType::Pipe), special(types::SpecialFileType::KeepAll), false, {}, "", "", ""},
      {"link, none", "l", Entry("l", ObjType::SoftLinkFolder), special(types::SpecialFileType::SkipAll), true,
       {{&S::SpecialFilesSkipped, 1}}, "Skipping file of special type", "", ""},
      {"pipe, none", "p", Entry("p", ObjType::Pipe), special(types::SpecialFileType::SkipAll), true,
       {{&S::SpecialFilesSkipped, 1}}, "", "", ""},
      {"storage path 11 bytes, limit 10", "123456", Entry("123456", ObjType::RegularFile), maxLen(10), true,
       {{&S::FileMissed, 1}}, "Path length exceeds maximum allowed size",
       "File = /abc/123456, Error = path length exceeds maximum allowed size", ""},
      {"folder path too long", "123456", Entry("123456", ObjType::Folder), maxLen(10), true, {{&S::FolderMissed, 1}},
       "", "File = /abc/123456", ""},
      {"storage path 11 bytes, limit 11", "123456", Entry("123456", ObjType::RegularFile), maxLen(11), false, {}, "",
       "", ""},
      {"excluded type", "x.tmp", Entry("x.tmp", ObjType::RegularFile),
       [](spec::Params&, types::ContentRule& r, types::Fset&) { r.ExcludeTypes = {"*.tmp"}; }, true,
       {{&S::FileScanned, 1}, {&S::FileIneligible, 1}}, "", "", ""},
      {"excluded folder", "tmp", Entry("tmp", ObjType::Folder),
       [](spec::Params&, types::ContentRule& r, types::Fset&) { r.ExcludeFolders = {"tmp"}; }, true,
       {{&S::FolderScanned, 1}, {&S::FolderIneligible, 1}}, "", "", ""},
      {"encrypted file", "e", encrypted(Entry("e", ObjType::RegularFile)), none, true,
       {{&S::FileScanned, 1}, {&S::FileMissed, 1}}, "", "File = e, Error = Encrypted file not supported", ""},
      {"encrypted link", "e", encrypted(Entry("e", ObjType::SoftLinkFile)), none, true,
       {{&S::FileScanned, 1}, {&S::SpecialFileMissed, 1}}, "", "Encrypted file not supported", ""},
      {"encrypted folder", "e", encrypted(Entry("e", ObjType::Folder)), none, false, {}, "", "", ""},
      {"encrypted file allowed", "e", encrypted(Entry("e", ObjType::RegularFile)),
       [](spec::Params& p, types::ContentRule&, types::Fset&) { p.SupportEncrypted = true; }, false, {}, "", "", ""},
      // The missed-file log counts a vanished file without a line.
      {"vanished", "g", gone, none, true, {{&S::FileMissed, 1}}, "File does not exist", "", ""},
      {"plain file", "f", Entry("f", ObjType::RegularFile), none, false, {}, "", "", ""},
  };
  const types::Fset base = set;
  for (const auto& c : cases) {
    set = base;
    rule = {};
    auto p0 = BaseParams();  // for the setup's parameter changes
    c.setup(p0, rule, set);
    auto p = BaseParams();
    p.MaxAllowedPathLength = p0.MaxAllowedPathLength;
    p.BackupSpecialFiles = p0.BackupSpecialFiles;
    p.SupportEncrypted = p0.SupportEncrypted;
    auto logBefore = log->Records().size();
    auto missedBefore = Read(P("missed.log")).size();
    auto skippedBefore = Read(P("skipped.log")).size();
    Build(p);
    EXPECT_EQ(w->isFilteredOut(c.path, c.entry), c.out) << c.name;
    auto st = w->telemetry.Copy();
    uint64_t want = 0, got = 0;
    for (auto [f, v] : c.counts) {
      EXPECT_EQ(st.*f, v) << c.name;
      want += v;
    }
#define SUM(n) got += st.n;
    SCREENER_COUNTERS(SUM)
#undef SUM
    EXPECT_EQ(got, want) << c.name;
    auto lines = log->Records();
    bool found = c.logLine.empty();
    for (size_t i = logBefore; i < lines.size(); ++i) found |= lines[i].Get("message") == c.logLine;
    EXPECT_TRUE(found) << c.name;
    auto missedNew = Read(P("missed.log")).substr(missedBefore);
    if (c.missedLine.empty()) {
      EXPECT_EQ(missedNew, "") << c.name;
    } else {
      EXPECT_NE(missedNew.find(c.missedLine), std::string::npos) << c.name << ": " << missedNew;
    }
    auto skippedNew = Read(P("skipped.log")).substr(skippedBefore);
    if (c.skippedLine.empty()) {
      EXPECT_EQ(skippedNew, "") << c.name;
    } else {
      EXPECT_NE(skippedNew.find(c.skippedLine), std::string::npos) << c.name << ": " << skippedNew;
    }
    s.reset();
    smap->Close();
  }
  EXPECT_TRUE(utils::CheckErrorCode(
      kit::Wrap(errors::New(kit::New("path length exceeds maximum allowed size"), 300014, false), "ctx"), 300014));
}

TEST_F(ScreenerDecide, LargeFilesOnlyWhenStrictlyLarger) {
  auto p = BaseParams();
  p.SkipLargeFiles = true;
  p.LargeFileSize = 100;
  Build(p);
  w->sendItem(MakeItem("big", ObjType::RegularFile, ChType::Modified, 101));
  w->sendItem(MakeItem("edge", ObjType::RegularFile, ChType::Added, 100));
  w->sendItem(MakeItem("gone", ObjType::RegularFile, ChType::Deleted, 500));
  w->sendItem(MakeItem("dir", ObjType::Folder, ChType::Added, 500));
  EXPECT_EQ(w->itemCh.Len(), 3u);
  EXPECT_EQ(w->itemWg.Count(), 3);
  EXPECT_EQ(w->doneWg.Count(), 3);
  EXPECT_EQ(w->telemetry.LargeFileSkipped.load(), 1u);
  auto f = Failed();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, "big");
  EXPECT_EQ(f[0].FailStage, 1);
}

TEST_F(ScreenerDecide, MimeTypeBeforeTheSendNeverForDeletions) {
  auto p = BaseParams();
  p.MimeDetector = mime;
  Build(p);
  w->sendItem(MakeItem("a.txt"));
  w->sendItem(MakeItem("b.txt", ObjType::RegularFile, ChType::Deleted));
  w->sendItem(MakeItem("d", ObjType::Folder));
  auto od = MakeItem("cloud.txt");
  od->Attr.OneDriveOnDemand = true;
  w->sendItem(od);
  auto root = MakeItem(".", ObjType::Folder);
  root->Attr.MDAttr = 5;
  w->sendItem(root);
  EXPECT_EQ(mime->Calls(), std::vector<std::string>{"live:a.txt"});
  kit::Unit u;
  (void)u;
  std::vector<spec::ItemPtr> got;
  spec::ItemPtr it;
  bool ok;
  while (w->itemCh.TryRecv(it, ok) && ok) got.push_back(it);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]->Attr.MIMEType, "text/plain");
  EXPECT_EQ(got[4]->Attr.MDAttr, 0u);

  // The estimate asks the detector's cache.
  types::ActiveAttr attrs;
  ASSERT_FALSE(s->estimator->populateMimeType("c.txt", ObjType::RegularFile, 0, attrs));
  s->estimator->isEstimateWalk = true;
  ASSERT_FALSE(s->estimator->populateMimeType("c.txt", ObjType::RegularFile, 0, attrs));
  EXPECT_EQ(mime->Calls().back(), "cache:c.txt");

  // A failing detector loses the item as a missed entry.
  mime->Fail(kit::New("magic broke"));
  w->itemWg.Add(-5);
  w->doneWg.Add(-5);
  w->sendItem(MakeItem("bad.txt", ObjType::RegularFile, ChType::Added, 12));
  EXPECT_EQ(w->itemCh.Len(), 0u);
  auto f = Failed();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Path, "bad.txt");
  EXPECT_NE(Read(P("missed.log")).find("FileSize = 12 bytes, Error = failed to get MIME type: magic broke"),
            std::string::npos);
  EXPECT_TRUE(log->Contains("message=Error in detecting mime"));
}

TEST_F(ScreenerDecide, EntryFailures) {
  struct Case {
    const char* name;
    int64_t code;
    bool skipListed;
    int64_t size;
    bool failedRow;
    bool errorLine;
    std::string missed;  // "" none
    Counter counter;
  } cases[] = {
      {"skip-listed", 300002, true, 5, false, true, "", &types::ScanStats::FileSkipped},
      {"skip-listed, not permitted", 300005, true, 5, false, false, "", &types::ScanStats::FileSkipped},
      {"plain", 300003, false, 5, true, true, "File = " + P("src") + "/f, FileSize = 5 bytes", &types::ScanStats::FileMissed},
      {"plain, no size", 300003, false, -1, true, true, "File = " + P("src") + "/f, Error", &types::ScanStats::FileMissed},
      {"not permitted", 300005, false, 5, true, false, "", &types::ScanStats::FileMissed},
  };
  for (const auto& c : cases) {
    auto p = BaseParams();
    if (c.skipListed) p.SkipScreenerLookupErrors = {300001, c.code};
    Build(p);
    std::filesystem::remove(P("missed.log"));
    missed = logger::NewMissedFileLogger(dir_, "missed.log", logger::kBackupLog, {});
    s->params.MLogger = missed;
    w->mLogger = missed;
    auto before = log->Records().size();
    auto err = kit::Wrap(::errors::NewFsError(kit::NewPathError("open", "f", EIO), c.code), "ctx");
    w->handleEntryErr(err, "f", ObjType::RegularFile, c.size, "Error reading entry");
    EXPECT_EQ(w->telemetry.Copy().*c.counter, 1u) << c.name;
    EXPECT_EQ(Failed().size(), c.failedRow ? 1u : 0u) << c.name;
    if (c.failedRow) {
      EXPECT_EQ(Failed()[0].FailStage, 1) << c.name;
    }
    auto ms = missed->GetStats();
    EXPECT_EQ(ms.MissedCnt + ms.IgnMissedCnt, c.failedRow ? 1u : 0u) << c.name;
    auto text = Read(P("missed.log"));
    if (c.missed.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_NE(text.find(c.missed), std::string::npos) << c.name << ": " << text;
    }
    size_t errors = 0;
    auto lines = log->Records();
    for (size_t i = before; i < lines.size(); ++i) errors += lines[i].level == "error";
    EXPECT_EQ(errors, c.errorLine ? 1u : 0u) << c.name;
    s.reset();
    ASSERT_FALSE(smap->Drop());
  }
  // Folders and special objects count in their own buckets.
  auto p = BaseParams();
  p.SkipScreenerLookupErrors = {300002};
  Build(p);
  auto err = ::errors::NewFsError(kit::NewPathError("open", "d", EIO), 300002);
  w->handleEntryErr(err, "d", ObjType::Folder, -1, "x");
  w->handleEntryErr(err, "l", ObjType::SoftLinkFile, -1, "x");
  w->handleEntryErr(kit::New("plain"), "p", ObjType::Pipe, -1, "x");
  auto st = w->telemetry.Copy();
  EXPECT_EQ(st.FolderSkipped, 1u);
  EXPECT_EQ(st.SpecialFilesSkipped, 1u);
  EXPECT_EQ(st.SpecialFileMissed, 1u);
}

TEST_F(ScreenerDecide, UnknownItemAbortsTheScreener) {
  Build();
  w->sendItem(MakeItem("u", ObjType::Unknown));
  EXPECT_EQ(s->GetError().Text(), "unknown item type cannot be sent to upload");
  EXPECT_TRUE(w->aborted());
  EXPECT_TRUE(s->estimator->aborted());
  EXPECT_EQ(w->itemCh.Len(), 0u);
  EXPECT_EQ(w->itemWg.Count(), 0);
  EXPECT_TRUE(InFlight().empty());
  EXPECT_TRUE(Failed().empty());
  // An aborted walk takes no more items and leaves no counts behind.
  w->sendItem(MakeItem("a"));
  EXPECT_EQ(w->itemCh.Len(), 0u);
  EXPECT_EQ(w->itemWg.Count(), 0);
  EXPECT_EQ(w->doneWg.Count(), 0);
  EXPECT_TRUE(log->Contains("Received abort. Not sending item"));
}

TEST_F(ScreenerDecide, StateMapFailureAbortsTheWalk) {
  auto fsm = BuildFailing();
  fsm->failWith = kit::New("disk I/O error");
  fsm->failAfterWrites = 0;
  w->handleEntryErr(kit::New("plain"), "f", ObjType::RegularFile, 1, "x");
  EXPECT_EQ(s->GetError().Text(), "disk I/O error");
  EXPECT_TRUE(w->aborted());
  EXPECT_FALSE(s->estimator->aborted());
  EXPECT_EQ(w->telemetry.FileMissed.load(), 0u);  // nothing more is done
  EXPECT_TRUE(log->Contains("Error=Error from smap module"));
}

}  // namespace
}  // namespace screener::testing
