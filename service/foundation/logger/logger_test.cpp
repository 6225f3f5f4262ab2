#include "logger/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "logger/panichandler.h"
#include "logger/test_util.h"

namespace logger {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

const std::string kTs = R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))";

TEST(Logger, LineLayout) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "pramvel.log", 8, 1, "debug");
  int line = __LINE__ + 1;
  log->Info({"message", "Dataplane will listen on ", "addr", "127.0.0.1", "port", 40123});
  log->Close();
  auto lines = Lines(ReadFile(dir.path() / "pramvel.log"));
  ASSERT_EQ(lines.size(), 1u);
  std::regex want("level=info " + kTs + " filename=logger_test.cpp:" + std::to_string(line) +
                  R"( message="Dataplane will listen on " addr=127\.0\.0\.1 port=40123)");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

TEST(Logger, LevelWordsOfInitLogger) {
  struct Case {
    std::string word;
    bool debug_written;
  } cases[] = {{"info", false}, {"debug", true}, {"warn", true}, {"error", true}, {"", true}};
  for (const auto& c : cases) {
    TempDir dir;
    auto log = InitLogger(dir.path().string(), "j.log", 0, 0, c.word);
    log->Debug({"message", "d"});
    log->Info({"message", "i"});
    auto text = ReadFile(dir.path() / "j.log");
    EXPECT_EQ(text.find("message=d") != std::string::npos, c.debug_written) << c.word;
    EXPECT_NE(text.find("message=i"), std::string::npos) << c.word;
  }
}

TEST(Logger, LevelNumbers) {
  TempDir dir;
  auto log = NewFileLogger({dir.path().string(), "e.log", 1});
  log->Warn({"message", "w"});
  log->Error({"error", "e"});
  EXPECT_FALSE(log->Log({"message", "plain"}));
  auto lines = Lines(ReadFile(dir.path() / "e.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("level=error ", 0), 0u);
  // Lines without a level pass every filter and start with the time stamp.
  EXPECT_TRUE(std::regex_search(lines[1], std::regex("^" + kTs + " filename=[^ ]+ message=plain$")))
      << lines[1];
}

TEST(Logger, ErrorLinesCarryTheStack) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "s.log", 0, 0, "debug");
  log->Error({"error", "boom"});
  auto lines = Lines(ReadFile(dir.path() / "s.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( error=boom stack="[^"]+"$)"))) << lines[0];
}

TEST(Logger, OddItems) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "o.log", 0, 0, "debug");
  log->Info({"message", "m", "dangling"});
  log->Log({"dangling"});
  auto lines = Lines(ReadFile(dir.path() / "o.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" message=m dangling=(MISSING)")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" dangling=null")) << lines[1];
}

TEST(Logger, FailedLineIsReported) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "f.log", 0, 0, "debug");
  log->Info({"=", "bad key"});
  EXPECT_EQ(log->Log({Value(), 1}).Text(), "key is nil");
  auto lines = Lines(ReadFile(dir.path() / "f.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(level=warn msg="Error in log" error="invalid key")");
}

TEST(Logger, LineOverTheLimitIsLost) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "big.log", 0, 1, "debug");
  log->Info({"message", std::string(1048576, 'x')});
  auto lines = Lines(ReadFile(dir.path() / "big.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(level=warn msg="Error in log" error="write length \d+ )"
                                          R"(exceeds maximum file size 1048576")")))
      << lines[0];
}

TEST(Logger, CloseThenWriteReopens) {
  TempDir dir;
  auto log = InitLogger(dir.path().string(), "r.log", 0, 0, "info");
  log->Info({"message", "a"});
  log->Close();
  log->Info({"message", "b"});
  EXPECT_EQ(Lines(ReadFile(dir.path() / "r.log")).size(), 2u);
}

TEST(PanicHandlerDeathTest, CrashIsLoggedAndEndsTheProcess) {
  TempDir dir;
  auto path = dir.path().string();
  EXPECT_EXIT(
      {
        auto log = InitLogger(path, "c.log", 0, 0, "debug");
        brackwell::panichandler::PanicHandler(log.get(), [] { throw std::runtime_error("bad"); });
      },
      ::testing::ExitedWithCode(1), "");
  auto text = ReadFile(dir.path() / "c.log");
  EXPECT_NE(text.find(R"(Error="Dataplane Crash" Panic=bad stack=")"), std::string::npos) << text;
}

TEST(PanicHandler, NormalEndDoesNothing) {
  int ran = 0;
  ostrand::panichandler::PanicHandler(nullptr, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace logger
