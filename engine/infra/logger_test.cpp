#include "infra/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "infra/clock.h"
#include "infra/logger_internal.h"
#include "infra/proc_stats.h"
#include "infra/test_util.h"

namespace infra::logger {
namespace {
namespace fs = std::filesystem;
using detail::Filter;
using std::chrono::system_clock;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/velmar-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm));
}

// Pattern match where 'd' stands for one digit and every other character for itself.
bool matches(const std::string& s, const std::string& pat) {
  if (s.size() != pat.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (pat[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pat[i]) return false;
  }
  return true;
}

TEST(LoggerFilter, LevelsAndTargets) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool on;
  };
  for (const auto& c : std::vector<Case>{
           {"INFO,syncer=TRACE", Level::Info, "infra::mem", true},
           {"INFO,syncer=TRACE", Level::Debug, "infra::mem", false},
           {"INFO,syncer=TRACE", Level::Debug, "syncer::bkp", true},
           {"INFO,syncer=TRACE", Level::Trace, "syncer::bkp", false},
           {"TRACE", Level::Debug, "x", true},
           {"TRACE", Level::Trace, "x", false},
           {"warn,infra::mem=error", Level::Warn, "infra::mem", false},
           {"warn,infra::mem=error", Level::Warn, "infra::runtime", true},
           {"", Level::Error, "x", true},
           {"", Level::Warn, "x", false},
           {"bogus=level,=info,info", Level::Info, "x", true},
           {"off", Level::Error, "x", false},
       }) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.on) << c.filter << " " << c.target;
  }
  EXPECT_EQ(Filter::parse("INFO,syncer=TRACE").max_level(), Level::Debug);
}

TEST(LoggerTimestamp, ShortestExactFractionAndZone) {
  auto base = utc(2024, 3, 5, 7, 8, 9);
  using namespace std::chrono;
  EXPECT_EQ(detail::format_timestamp(base, false), "2024-03-05T07:08:09Z");
  EXPECT_EQ(detail::format_timestamp(base + milliseconds(120), false), "2024-03-05T07:08:09.120Z");
  EXPECT_EQ(detail::format_timestamp(base + microseconds(5), false), "2024-03-05T07:08:09.000005Z");
  EXPECT_EQ(detail::format_timestamp(base + nanoseconds(7), false), "2024-03-05T07:08:09.000000007Z");
  setenv("TZ", "IST-5:30", 1);
  tzset();
  EXPECT_EQ(detail::format_timestamp(base, true), "2024-03-05T12:38:09+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LoggerLine, GoldenLinesWithJobSpan) {
  auto clk = std::make_shared<clock::TestClock>();
  clk->set_system(utc(2024, 1, 2, 3, 4, 5) + std::chrono::milliseconds(250));
  clock::set(clk);
  {
    testing::LogCapture cap("info");
    Span job = create_span(42, "backup");
    ASSERT_FALSE(job.is_disabled());
    VLOG_INFO("infra::mem").message("plain line").field("op", "alloc").field("size", 10).field("ok", true);
    {
      auto _ = job.enter();
      VLOG_WARN("syncer::bkp").field("path", "a\"b").field("stats", Display{"RuntimeStats { x: 1 }"});
      VLOG_DEBUG("syncer::bkp").message("filtered out");
    }
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ts=2024-01-02T03:04:05.250Z  INFO infra::mem: plain line op=\"alloc\" size=10 ok=true\n");
    EXPECT_EQ(lines[1], "ts=2024-01-02T03:04:05.250Z  WARN vuk{jobop=\"backup\" jobid=42 id=" +
                            std::to_string(job.id()) + "}: syncer::bkp: path=\"a\\\"b\" stats=RuntimeStats { x: 1 }\n");
  }
  clock::reset();
  // With logging off, spans are disabled and name nothing.
  EXPECT_TRUE(create_span(1, "backup").is_disabled());
}

TEST(LoggerNew, FolderChecks) {
  TempDir d;
  auto bad = Logger::new_("info", false, FileLogger{(d.path / "missing").string(), "f", "log", {0, 0, 0}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Error Occurred in Logger. Error Not a valid log_dir_path or valid permissions given for log directory "
            "param on system");
  fs::permissions(d.path, fs::perms(0555), fs::perm_options::replace);
  auto ro = Logger::new_("info", false, FileLogger{d.path.string(), "f", "log", {0, 0, 0}});
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().to_string(),
            "Error Occurred in Logger. Error Not valid write permissions given for log directory param on system");
  fs::permissions(d.path, fs::perms(0755), fs::perm_options::replace);
  EXPECT_TRUE(Logger::new_("info", false, FileLogger{d.path.string(), "f", "log", {0, 0, 0}}));
  EXPECT_TRUE(Logger::new_("info", false, StdoutLogger{}));
}

TEST(LoggerStart, FirstStartWinsAndWritesDailyFile) {
  TempDir d;
  auto l1 = Logger::new_("INFO", false, FileLogger{d.path.string(), "logs", "engine.log", {0, 0, 0}});
  ASSERT_TRUE(l1);
  Logger::start(std::move(*l1));
  auto l2 = Logger::new_("debug", false, StdoutLogger{});
  Logger::start(std::move(*l2));
  EXPECT_TRUE(enabled(Level::Info, "x"));
  EXPECT_FALSE(enabled(Level::Debug, "x"));
  VLOG_INFO("infra::logger").message("hello");
  detail::flush();
  int files = 0;
  for (auto& e : fs::directory_iterator(d.path / "logs")) {
    ++files;
    EXPECT_TRUE(matches(e.path().filename().string(), "engine.log.dddd-dd-dd"));
  }
  EXPECT_EQ(files, 1);
  detail::uninstall();
}

TEST(LoggerRotation, BySizeKeepsMaxFilesOfExactSize) {
  TempDir d;
  auto clk = std::make_shared<clock::TestClock>();
  clk->set_system(utc(2024, 6, 1, 10, 0, 0));
  clock::set(clk);
  setenv("TZ", "UTC", 1);
  tzset();
  {
    detail::SizeRotatingSink sink((d.path / "logs").string(), "e.log", 1 << 20, 2);
    std::string line(1000, 'x');
    line += '\n';
    // Two rotations within the same second, then more in later seconds.
    for (int i = 0; i < 4 * 1050; ++i) {
      sink.write(line);
      if (i % 1500 == 1499) clk->advance(std::chrono::seconds(1));
    }
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(d.path / "logs")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "e.log");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(matches(names[i], "e.log.ddddddddTdddddd") || matches(names[i], "e.log.ddddddddTdddddd.d")) << names[i];
    EXPECT_EQ(fs::file_size(d.path / "logs" / names[i]), 1u << 20);
  }
  clock::reset();
}

TEST(LoggerRotation, SameSecondAddsCounter) {
  TempDir d;
  auto clk = std::make_shared<clock::TestClock>();
  clk->set_system(utc(2024, 6, 1, 10, 0, 0));
  clock::set(clk);
  setenv("TZ", "UTC", 1);
  tzset();
  {
    detail::SizeRotatingSink sink(d.path.string(), "e.log", 1 << 20, 5);
    std::string chunk(1 << 20, 'y');
    sink.write(chunk);
    sink.write("a");  // rotates: e.log.20240601T100000
    sink.write(chunk);  // rotates again in the same second: .1
  }
  EXPECT_TRUE(fs::exists(d.path / "e.log.20240601T100000"));
  EXPECT_TRUE(fs::exists(d.path / "e.log.20240601T100000.1"));
  EXPECT_EQ(fs::file_size(d.path / "e.log.20240601T100000"), 1u << 20);
  // A new sink finds the rotated files and continues the counter.
  {
    detail::SizeRotatingSink sink(d.path.string(), "e.log", 1, 5);
    sink.write("zz");
  }
  EXPECT_TRUE(fs::exists(d.path / "e.log.20240601T100000.2"));
  clock::reset();
}

TEST(LoggerRotation, DailyFilesSplitAtUtcMidnight) {
  TempDir d;
  auto clk = std::make_shared<clock::TestClock>();
  clk->set_system(utc(2024, 12, 31, 23, 59, 59));
  clock::set(clk);
  {
    detail::DailySink sink((d.path / "f").string(), "engine.log");
    sink.write("before\n");
    clk->advance(std::chrono::seconds(2));
    sink.write("after\n");
  }
  std::ifstream a(d.path / "f" / "engine.log.2024-12-31"), b(d.path / "f" / "engine.log.2025-01-01");
  std::string la, lb;
  std::getline(a, la);
  std::getline(b, lb);
  EXPECT_EQ(la, "before");
  EXPECT_EQ(lb, "after");
  clock::reset();
}

TEST(LoggerQueue, FullQueueDropsInsteadOfWaiting) {
  // A sink that blocks until released: the writer thread stalls, the queue fills.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    int written = 0;
  };
  auto gate = std::make_shared<Gate>();
  struct GateSink : detail::Sink {
    std::shared_ptr<Gate> g;
    void write(std::string_view) override {
      std::unique_lock lk(g->mu);
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait(lk, [&] { return g->open; });
      ++g->written;
    }
  };
  auto sink = std::make_unique<GateSink>();
  sink->g = gate;
  detail::install(Filter::parse("info"), false, std::move(sink));
  VLOG_INFO("x").message("first");
  {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->entered; });
  }
  // The writer is stuck on the first line: the queue takes 128,000 more and drops the rest.
  for (int i = 0; i < 130000; ++i) VLOG_INFO("x").message("m");
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  detail::flush();
  {
    std::lock_guard lk(gate->mu);
    EXPECT_EQ(gate->written, 128001);
  }
  detail::uninstall();
}

TEST(ProcStats, NofileLimitLine) {
  auto lim = proc_stats::read_nofile_rlimit();
  ASSERT_TRUE(lim);
  EXPECT_LE(lim->first, lim->second);
  testing::LogCapture cap("info");
  proc_stats::log_nofile_rlimit();
  proc_stats::log_process_stats("backup");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string tail = " INFO infra::proc_stats: op=\"log_nofile_rlimit\" soft=" + std::to_string(lim->first) +
                     " hard=" + std::to_string(lim->second) + "\n";
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

}  // namespace
}  // namespace infra::logger
