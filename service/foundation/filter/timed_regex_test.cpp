#include "timed_regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/clock.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TimedRegex> MustCompile(std::string_view pattern,
                                        std::chrono::nanoseconds timeout = 2s) {
  std::string error;
  auto re = TimedRegex::Compile(pattern, timeout, &error);
  EXPECT_NE(re, nullptr) << error;
  return re;
}

struct MatchCase {
  const char* pattern;
  const char* subject;
  bool matched;
};

TEST(TimedRegex, MatchesLikeASearch) {
  const MatchCase cases[] = {
      {"(?i)(^.*\\.txt$)", "a.txt", true},
      {"(?i)(^.*\\.txt$)", "B.TXT", true},
      {"(?i)(^.*\\.txt$)", "a.txt.bak", false},
      {"(?i)(^txt$)", "txt", true},
      {"(?i)(^txt$)", "a.txt", false},
      {"\\.txt$", "a.TXT", false},             // case-sensitive without (?i)
      {"cache", "Users/u/Library/cache/x", true},  // unanchored search
      {"(?i)(^ä$)", "Ä", true},                // letter case beyond ASCII
      {"(?P<ext>\\.log)$", "x.log", true},     // named groups in the RE2 spelling
      {"^a.c$", "a\xff" "c", true},               // a bad byte reads as one character
      {"\\.txt$", "a.txt\n", false},           // $ is the end of the text only
      {"(?<=/)tmp", "a/tmp", true},            // backtracking features are available
  };
  for (const auto& c : cases) {
    auto re = MustCompile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Match(c.subject).Matched(), c.matched) << c.pattern << " on " << c.subject;
  }
}

TEST(TimedRegex, BadPatternIsAnErrorNotACrash) {
  for (const char* pattern : {"(", "[a-", "a{2,1}", "(?<n>a)(?<n>b)", "\\C", "*.txt"}) {
    std::string error;
    auto re = TimedRegex::Compile(pattern, 2s, &error);
    EXPECT_EQ(re, nullptr) << pattern;
    EXPECT_NE(error.find("error parsing regexp: "), std::string::npos) << error;
    EXPECT_NE(error.find(pattern), std::string::npos) << error;
  }
}

TEST(TimedRegex, CatastrophicBacktrackingTimesOutAsNoMatch) {
  auto re = MustCompile("(a+)+$", 100ms);
  ASSERT_NE(re, nullptr);
  const std::string subject = std::string(64, 'a') + "!";
  MatchResult r = re->Match(subject);
  EXPECT_EQ(r.status, MatchStatus::kTimeout);
  EXPECT_FALSE(r.Matched());
  EXPECT_EQ(r.error, "match timeout after 100ms");
}

class SteppingClock : public kit::Clock {
 public:
  kit::Time Now() override { return kit::Time(std::chrono::seconds(ticks_.fetch_add(1))); }
  uint64_t Schedule(kit::Duration, std::function<void(kit::Time)>) override { return 0; }
  bool Cancel(uint64_t) override { return false; }

 private:
  std::atomic<long> ticks_{0};
};

TEST(TimedRegex, DeadlineComesFromTheServiceClock) {
  // Every reading moves the clock one second on: the 2 s deadline passes after
  // two exhausted budgets, whatever the real time.
  auto previous = kit::SetClock(std::make_shared<SteppingClock>());
  auto re = MustCompile("(a+)+$", 2s);
  ASSERT_NE(re, nullptr);
  MatchResult r = re->Match(std::string(64, 'a') + "!");
  MatchResult ordinary = re->Match("aaaa");
  kit::SetClock(previous);
  EXPECT_EQ(r.status, MatchStatus::kTimeout);
  EXPECT_EQ(r.error, "match timeout after 2s");
  EXPECT_EQ(ordinary.status, MatchStatus::kMatch);
}

TEST(TimedRegex, LongSubjectsStillGetAnAnswer) {
  auto re = MustCompile("^(a|b)*$", 10s);
  ASSERT_NE(re, nullptr);
  std::string subject;
  for (int i = 0; i < 4000; ++i) subject += "ab";  // the longest path a walk passes
  EXPECT_EQ(re->Match(subject).status, MatchStatus::kMatch);
  EXPECT_EQ(re->Match(subject + "c").status, MatchStatus::kNoMatch);
}

TEST(TimedRegex, PatternsOwnLimitIsAnErrorNotATimeout) {
  auto re = MustCompile("(*LIMIT_MATCH=10)(a+)+$", 10s);
  ASSERT_NE(re, nullptr);
  MatchResult r = re->Match(std::string(30, 'a') + "!");
  EXPECT_EQ(r.status, MatchStatus::kError);
  EXPECT_FALSE(r.Matched());
}

TEST(TimedRegex, SharedAcrossThreads) {
  auto re = MustCompile("(?i)(^.*\\.jpe?g$)");
  ASSERT_NE(re, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        bool want = (i + t) % 2 == 0;
        std::string name = "img" + std::to_string(i) + (want ? ".JPG" : ".png");
        if (re->Match(name).Matched() != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ReplaceInvalidUtf8, EachBadByteBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA4", "\xC3\xA4"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},          // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xE2\x82", fffd + fffd},          // cut short
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.out);
}

}  // namespace
}  // namespace halvo
