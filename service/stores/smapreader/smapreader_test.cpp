#include "smapreader/smapreader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dbconnpool/test_support.h"
#include "smap/dl/dl.h"
#include "smap/fset.h"
#include "smapreader/dl/readdl.h"
#include "svctest/capturing_logger.h"
#include "svctest/fake_clock.h"

namespace {

using smapreader::spec::Error;
using smapreader::spec::Record;
using types::ObjType;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SmapReaderTest : public ::testing::Test {
 protected:
  // Writes the rows through the state-map store itself, then closes it.
  void Store(const std::vector<std::pair<std::string, ObjType>>& rows, const std::string& set = "s") {
    fset::spec::SmapFsetParams p;
    p.ConfigDirPath = dir_.path().string();
    p.FsetName = set;
    p.ProgressLogger = std::make_shared<storetest::RecordingProgress>();
    std::shared_ptr<fset::spec::Fset> s;
    ASSERT_FALSE(fset::New(log_, p, &s));
    std::vector<fset::spec::Entry> es;
    for (const auto& [path, type] : rows) {
      fset::spec::Entry e;
      e.Path = path;
      e.Type = type;
      e.Size = path.size();
      es.push_back(e);
    }
    if (!es.empty()) {
      ASSERT_FALSE(s->Insert(es));
    }
    s->Close();
  }

  std::shared_ptr<smapreader::spec::FsetSmapReader> Open(uint32_t timeout = 0, uint64_t page = 0,
                                                         const std::string& set = "s") {
    smapreader::spec::FsetSmapParams p;
    p.Logger = log_;
    p.ConfigDirPath = dir_.path().string();
    p.FsetName = set;
    p.ConnectionTimeout = timeout;
    p.CacheSize = page;
    std::shared_ptr<smapreader::spec::FsetSmapReader> r;
    Error e = smapreader::NewFsetSmapReader(p, &r);
    EXPECT_FALSE(e) << e.Text();
    return r;
  }

  static std::vector<Record> Drain(smapreader::spec::RecordIterator& it, Error* err = nullptr) {
    std::vector<Record> out;
    for (;;) {
      std::optional<Record> r;
      Error e = it.Get(&r);
      if (e) {
        if (err != nullptr) *err = e;
        break;
      }
      if (!r) break;
      out.push_back(*r);
      it.Incr();
    }
    return out;
  }

  static int Fetches(smapreader::spec::RecordIterator& it) {
    return dynamic_cast<readdl::smapRecordIter&>(it).PageFetches();
  }

  storetest::TempDir dir_;
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
};

TEST_F(SmapReaderTest, MissingFileOrBadNameFailsAndCreatesNothing) {
  smapreader::spec::FsetSmapParams p;
  p.Logger = log_;
  p.ConfigDirPath = dir_.path().string();
  std::shared_ptr<smapreader::spec::FsetSmapReader> r;
  p.FsetName = "none";
  EXPECT_EQ(smapreader::NewFsetSmapReader(p, &r).Text(), "smap doesn't exist for fset: none");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("none-smap.db")));
  for (const char* bad : {"../x", "a/b"}) {
    p.FsetName = bad;
    EXPECT_TRUE(smapreader::NewFsetSmapReader(p, &r)) << bad;
  }
  EXPECT_EQ(r, nullptr);
}

TEST_F(SmapReaderTest, ListsEveryRowOnceInKeyOrderAcrossPages) {
  const std::string odd = std::string("n\xff\xfe'%\"", 6);
  std::vector<std::pair<std::string, ObjType>> rows = {
      {".", ObjType::Folder},        {"a", ObjType::Folder},         {"a/b", ObjType::RegularFile},
      {"a/%d", ObjType::RegularFile}, {"a/c'd", ObjType::RegularFile}, {"B", ObjType::RegularFile},
      {"a/z/y", ObjType::SoftLinkFile}, {odd, ObjType::RegularFile},    {"a/" + odd, ObjType::Pipe},
  };
  Store(rows);
  const std::string before = FileBytes(dir_.file("s-smap.db"));
  auto r = Open(0, 2);
  std::unique_ptr<smapreader::spec::RecordIterator> it;
  ASSERT_FALSE(r->ListAll(&it));
  std::vector<Record> got = Drain(*it);

  // Expected: (parent, name) in byte order.
  std::vector<std::tuple<std::string, std::string, Record>> want;
  for (const auto& [path, type] : rows) {
    std::string parent, name;
    fset::dl::SplitPath(path, &parent, &name);
    want.emplace_back(parent, name, Record{path, type, path.size()});
  }
  std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::get<2>(want[i])) << i;
  EXPECT_EQ(got.front().Path, ".");
  r->Close();
  // Read-only: the file is as the store left it.
  EXPECT_EQ(FileBytes(dir_.file("s-smap.db")), before);
}

TEST_F(SmapReaderTest, FullLastPageMakesOneMoreEmptyFetch) {
  struct Case {
    int rows;
    uint64_t page;
    int fetches;
  } cases[] = {{100, 100, 2}, {99, 100, 1}, {101, 100, 2}, {128, 0, 2}, {127, 0, 1}, {0, 5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "/" + std::to_string(c.page));
    std::vector<std::pair<std::string, ObjType>> rows;
    for (int i = 0; i < c.rows; ++i) rows.emplace_back("f" + std::to_string(1000 + i), ObjType::RegularFile);
    const std::string set = "p" + std::to_string(c.rows) + "_" + std::to_string(c.page);
    Store(rows, set);
    auto r = Open(0, c.page, set);
    std::unique_ptr<smapreader::spec::RecordIterator> it;
    ASSERT_FALSE(r->ListAll(&it));
    EXPECT_EQ(Drain(*it).size(), static_cast<size_t>(c.rows));
    EXPECT_EQ(Fetches(*it), c.fetches);
    r->Close();
  }
}

TEST_F(SmapReaderTest, RowsWrittenBesideTheListingAfterThePositionAreSeen) {
  Store({{"b", ObjType::RegularFile}, {"d", ObjType::RegularFile}});
  auto r = Open(0, 1);
  std::unique_ptr<smapreader::spec::RecordIterator> it;
  ASSERT_FALSE(r->ListAll(&it));
  std::optional<Record> rec;
  ASSERT_FALSE(it->Get(&rec));
  ASSERT_EQ(rec->Path, "b");
  it->Incr();
  // A backup adds rows while the reader is open: one before, one after.
  Store({{"a", ObjType::RegularFile}, {"c", ObjType::RegularFile}});
  std::vector<std::string> rest;
  for (const auto& x : Drain(*it)) rest.push_back(x.Path);
  EXPECT_EQ(rest, (std::vector<std::string>{"c", "d"}));
  r->Close();
}

TEST_F(SmapReaderTest, ForeignFileFailsAtFirstFetch) {
  storetest::WriteFile(dir_.file("x-smap.db"), std::string(4096, 'x'));
  auto r = Open(0, 0, "x");
  std::unique_ptr<smapreader::spec::RecordIterator> it;
  ASSERT_FALSE(r->ListAll(&it));
  Error e;
  Drain(*it, &e);
  EXPECT_NE(e.Text().find("failed to cache entries: failed to create list query: file is not a database"),
            std::string::npos)
      << e.Text();
  r->Close();
}

TEST_F(SmapReaderTest, ZeroTimeoutStartsNoWatcherAndCloseIsOnce) {
  Store({{"a", ObjType::RegularFile}});
  auto r = Open(0);
  auto& dl = dynamic_cast<readdl::readdl&>(*r);
  EXPECT_TRUE(dl.watcherDone().IsNil());
  r->Close();
  r->Close();
  EXPECT_TRUE(dl.isConnClosed());
  std::unique_ptr<smapreader::spec::RecordIterator> it;
  ASSERT_FALSE(r->ListAll(&it));
  Error e;
  Drain(*it, &e);
  EXPECT_EQ(e.Text(), "failed to cache entries: Connection already closed");
}

TEST_F(SmapReaderTest, IdleReaderClosesBetweenTPlusOneAndTwoTPlusOneSeconds) {
  Store({{"a", ObjType::RegularFile}, {"b", ObjType::RegularFile}});
  svctest::FakeClockScope clock;
  auto r = Open(1, 1);
  auto& dl = dynamic_cast<readdl::readdl&>(*r);
  std::unique_ptr<smapreader::spec::RecordIterator> it;
  ASSERT_FALSE(r->ListAll(&it));
  std::optional<Record> rec;
  ASSERT_FALSE(it->Get(&rec));  // a page at time 0
  it->Incr();
  ASSERT_TRUE(clock.fc->AwaitPending(1));
  clock.fc->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.fc->AwaitPending(1));  // the wake at 1 s was handled and re-armed
  EXPECT_FALSE(dl.isConnClosed());
  clock.fc->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(dl.watcherDone().Recv().has_value());  // the watcher ended by itself
  EXPECT_TRUE(dl.isConnClosed());
  Error e;
  Drain(*it, &e);
  EXPECT_EQ(e.Text(), "failed to cache entries: Connection already closed");
  r->Close();  // after the idle close: nothing twice, no block
  r->Close();
}

TEST_F(SmapReaderTest, UseKeepsTheReaderOpen) {
  std::vector<std::pair<std::string, ObjType>> rows;
  for (int i = 0; i < 6; ++i) rows.emplace_back("f" + std::to_string(i), ObjType::RegularFile);
  Store(rows);
  svctest::FakeClockScope clock;
  auto r = Open(2, 1);
  auto& dl = dynamic_cast<readdl::readdl&>(*r);
  std::unique_ptr<smapreader::spec::RecordIterator> it;
  ASSERT_FALSE(r->ListAll(&it));
  for (int i = 0; i < 5; ++i) {
    std::optional<Record> rec;
    ASSERT_FALSE(it->Get(&rec));
    ASSERT_TRUE(rec.has_value());
    it->Incr();
    ASSERT_TRUE(clock.fc->AwaitPending(1));
    clock.fc->Advance(std::chrono::seconds(2));
  }
  ASSERT_TRUE(clock.fc->AwaitPending(1));
  EXPECT_FALSE(dl.isConnClosed());
  r->Close();
  EXPECT_FALSE(dl.watcherDone().Recv().has_value());
}

TEST_F(SmapReaderTest, WatcherAndCloseRacing) {
  Store({{"a", ObjType::RegularFile}});
  svctest::FakeClockScope clock;
  for (int round = 0; round < 20; ++round) {
    auto r = Open(1);
    auto& dl = dynamic_cast<readdl::readdl&>(*r);
    ASSERT_TRUE(clock.fc->AwaitPending(1));
    std::thread closer([&] { r->Close(); });
    clock.fc->Advance(std::chrono::seconds(3));
    closer.join();
    EXPECT_FALSE(dl.watcherDone().Recv().has_value());
    EXPECT_TRUE(dl.isConnClosed());
  }
}

}  // namespace
