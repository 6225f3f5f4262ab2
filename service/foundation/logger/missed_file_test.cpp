#include "logger/missed_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "logger/test_util.h"
#include "types/types.h"

namespace logger {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

class CodedError : public kit::ErrorValue, public types::ErrorCode {
 public:
  CodedError(std::int64_t code, kit::Error cause) : code_(code), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  kit::Error Unwrap() const override { return cause_; }
  std::int64_t Code() const override { return code_; }

 private:
  std::int64_t code_;
  kit::Error cause_;
};

kit::Error Coded(std::int64_t code, const std::string& text = "failed") {
  return kit::Wrap(kit::Make<CodedError>(code, kit::New(text)), "open");
}

TEST(MissedFile, LineFormat) {
  using namespace std::chrono;
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  system_clock::time_point t{seconds{1709371815} + milliseconds{7}};
  EXPECT_EQ(MissedFileLine(t, "/a b", "12", Coded(300006, "locked")),
            "[2024-03-02 09:30:15,007] File = /a b, FileSize = 12 bytes, Error = open: locked, "
            "Code = 300006\n");
  EXPECT_EQ(MissedFileLine(t, "/a", "", kit::New("plain")),
            "[2024-03-02 09:30:15,007] File = /a, Error = plain\n");
  EXPECT_EQ(MissedFileLine(t, "/a", "", Coded(0)), "[2024-03-02 09:30:15,007] File = /a, Error = open: failed\n");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(MissedFile, BackupCounts) {
  struct Case {
    kit::Error err;
    std::uint64_t ign, missed;
    std::int64_t counted_code;    // in MissedFileErrorCountMap, or 0
    std::string unknown;          // key in UnknownBackupErrors, or empty
    bool written;
  } cases[] = {
      {Coded(300001), 1, 0, 0, "", false},
      {Coded(300003), 1, 0, 0, "", true},
      {Coded(300005), 1, 0, 0, "", false},
      {Coded(300006), 0, 1, 300006, "", true},
      {Coded(300013), 0, 1, 300013, "", true},
      {Coded(300002, "gone"), 0, 1, 0, "gone", false},
      {Coded(300011, "bad attr"), 0, 1, 0, "bad attr", true},
      {kit::Wrap(kit::New("root cause"), "ctx"), 0, 1, 0, "root cause", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto log = NewMissedFileLogger(dir.path().string(), "missed.log", kBackupLog, {});
    ASSERT_FALSE(log->Log("/src/f", "10", c.err));
    auto st = log->GetStats();
    EXPECT_EQ(st.IgnMissedCnt, c.ign) << c.err.Text();
    EXPECT_EQ(st.MissedCnt, c.missed) << c.err.Text();
    EXPECT_EQ(st.MissedFileErrorCountMap.size(), 5u);
    for (const auto& [code, n] : st.MissedFileErrorCountMap) {
      EXPECT_EQ(n, static_cast<std::int64_t>(code) == c.counted_code ? 1u : 0u) << code;
    }
    if (c.unknown.empty()) {
      EXPECT_TRUE(st.UnknownBackupErrors.empty());
    } else {
      EXPECT_EQ(st.UnknownBackupErrors, (std::map<std::string, std::uint64_t>{{c.unknown, 1}}));
    }
    auto lines = Lines(ReadFile(dir.path() / "missed.log"));
    EXPECT_EQ(lines.size(), c.written ? 1u : 0u) << c.err.Text();
  }
}

TEST(MissedFile, CodeLineEndsWithItsCode) {
  TempDir dir;
  auto log = NewMissedFileLogger(dir.path().string(), "m.log", kBackupLog, {});
  ASSERT_FALSE(log->Log("/src/f", "", Coded(300006)));
  ASSERT_FALSE(log->Log("/src/g", "", kit::New("no code")));
  auto lines = Lines(ReadFile(dir.path() / "m.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] File = /src/f, Error = open: failed, Code = 300006")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] File = /src/g, Error = no code")) << lines[1];
}

TEST(MissedFile, NonIgnorableNames) {
  TempDir dir;
  auto log = NewMissedFileLogger(dir.path().string(), "m.log", kBackupLog, {"EMEDIA", "BOGUS"});
  auto st = log->GetStats();
  EXPECT_EQ(st.MissedFileErrorCountMap.size(), 6u);
  ASSERT_FALSE(log->Log("/f", "", Coded(300003)));
  st = log->GetStats();
  EXPECT_EQ(st.IgnMissedCnt, 0u);
  EXPECT_EQ(st.MissedCnt, 1u);
  EXPECT_EQ(st.MissedFileErrorCountMap[300003], 1u);
  // The process-wide sets are untouched: another log still ignores the code.
  auto other = NewMissedFileLogger(dir.path().string(), "o.log", kBackupLog, {});
  ASSERT_FALSE(other->Log("/f", "", Coded(300003)));
  EXPECT_EQ(other->GetStats().IgnMissedCnt, 1u);
}

TEST(MissedFile, RefusedEntries) {
  TempDir dir;
  auto log = NewMissedFileLogger(dir.path().string(), "m.log", kBackupLog, {});
  EXPECT_EQ(log->Log("", "1", kit::New("x")).Text(), "File Name cannot be empty");
  EXPECT_EQ(log->Log("/f", "1", nullptr).Text(), "Error cannot be nil");
  auto st = log->GetStats();
  EXPECT_EQ(st.IgnMissedCnt + st.MissedCnt, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m.log"));
}

TEST(MissedFile, RestorePriorityError) {
  TempDir dir;
  auto log = NewMissedFileLogger(dir.path().string(), "r.log", kRestoreLog, {});
  EXPECT_FALSE(log->GetPriorityError().first);
  ASSERT_FALSE(log->Log("/a", "", kit::New("no code")));
  EXPECT_EQ(log->GetPriorityError().second, "/a");
  ASSERT_FALSE(log->Log("/b", "", Coded(300010)));
  ASSERT_FALSE(log->Log("/c", "", Coded(300004)));
  ASSERT_FALSE(log->Log("/d", "", Coded(300006)));
  ASSERT_FALSE(log->Log("/e", "", Coded(300002)));  // same rank: the first one stays
  auto [err, path] = log->GetPriorityError();
  EXPECT_EQ(path, "/c");
  EXPECT_EQ(kit::As<types::ErrorCode>(err)->Code(), 300004);
  EXPECT_EQ(log->GetStats().MissedCnt, 0u);  // a restore log counts nothing
  EXPECT_EQ(Lines(ReadFile(dir.path() / "r.log")).size(), 5u);
}

TEST(MissedFile, AggregationWritesWithoutCounting) {
  TempDir dir;
  auto log = NewMissedFileLogger(dir.path().string(), "a.log", kAggregationLog, {});
  ASSERT_FALSE(log->Log("/a", "", Coded(300001)));
  EXPECT_EQ(log->GetStats().IgnMissedCnt, 0u);
  EXPECT_FALSE(log->GetPriorityError().first);
  EXPECT_EQ(Lines(ReadFile(dir.path() / "a.log")).size(), 1u);
}

TEST(MissedFile, ConcurrentWorkers) {
  TempDir dir;
  auto log = NewMissedFileLogger(dir.path().string(), "c.log", kBackupLog, {});
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&log, w] {
      for (int i = 0; i < 100; ++i) log->Log("/f" + std::to_string(w), "1", Coded(300006));
    });
  }
  for (auto& t : workers) t.join();
  auto st = log->GetStats();
  EXPECT_EQ(st.MissedCnt, 400u);
  EXPECT_EQ(st.MissedFileErrorCountMap[300006], 400u);
  EXPECT_EQ(Lines(ReadFile(dir.path() / "c.log")).size(), 400u);
}

TEST(MissedFile, RotateStartsAFreshFile) {
  TempDir dir;
  auto log = NewMissedFileLogger(dir.path().string(), "m.log", kBackupLog, {});
  ASSERT_FALSE(log->Log("/f", "", Coded(300006)));
  ASSERT_FALSE(log->Rotate());
  EXPECT_EQ(ReadFile(dir.path() / "m.log"), "");
  EXPECT_EQ(testing::ListDir(dir.path()).size(), 2u);
}

TEST(NoopLogs, AcceptEverything) {
  noopMissedFileLogger missed;
  EXPECT_FALSE(missed.Log("/f", "", kit::New("x")));
  EXPECT_FALSE(missed.Close());
  NoopProgressLog progress;
  progress.Log("anything");
}

}  // namespace
}  // namespace logger
