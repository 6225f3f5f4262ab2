#include "lumarc/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "logger/logger.h"
#include "svctest/capturing_logger.h"
#include "logger/test_util.h"

namespace lumarc::logger {
namespace {

TEST(LumarcLogger, PutsTheModuleFirst) {
  svctest::CapturingLogger log;
  Info(&log, {"op", "start", "message", "worker started"});
  Debug(&log, {"seqID", 3});
  Error(&log, {"error", "bad"});
  Warn(&log, {"n", 1});
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"info module=lumarc op=start message=worker started",
                                                   "debug module=lumarc seqID=3", "error module=lumarc error=bad",
                                                   "warn module=lumarc n=1"}));
}

TEST(LumarcLogger, AbsentLoggerWritesNothing) {
  Debug(nullptr, {"a", 1});
  Info(nullptr, {"a", 1});
  Warn(nullptr, {"a", 1});
  Error(nullptr, {"a", 1});
  int ran = 0;
  PanicHandler(nullptr, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(LumarcLogger, GuardedTaskEndingNormallyWritesNothing) {
  svctest::CapturingLogger log;
  PanicHandler(&log, [] {});
  EXPECT_TRUE(log.Texts().empty());
}

struct CrashCase {
  const char* name;
  bool withLogger;
  int status;  // 0: the default
  int expected;
};

class LumarcPanicDeathTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(LumarcPanicDeathTest, CrashIsLoggedOnceAndEndsTheProcess) {
  const CrashCase& c = GetParam();
  ::logger::testing::TempDir dir;
  auto path = dir.path().string();
  EXPECT_EXIT(
      {
        auto log = ::logger::InitLogger(path, "c.log", 0, 0, "debug");
        auto task = [] { throw std::runtime_error("boom"); };
        if (c.status == 0) {
          PanicHandler(c.withLogger ? log.get() : nullptr, task);
        } else {
          PanicHandler(c.withLogger ? log.get() : nullptr, task, c.status);
        }
      },
      ::testing::ExitedWithCode(c.expected), "");
  auto text = ::logger::testing::ReadFile(dir.path() / "c.log");
  if (!c.withLogger) {
    EXPECT_EQ(text, "");
    return;
  }
  auto lines = ::logger::testing::Lines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_NE(lines[0].find("level=error"), std::string::npos) << text;
  EXPECT_NE(lines[0].find(R"(module=lumarc error=Crash Panic=boom stack=")"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, LumarcPanicDeathTest,
                         ::testing::Values(CrashCase{"Default", true, 0, 1}, CrashCase{"AzureDelete", true, 50, 50},
                                           CrashCase{"NoLogger", false, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumarc::logger
