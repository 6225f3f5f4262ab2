#include "conflictchecker/conflictchecker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/thread.h"
#include "svctest/capturing_logger.h"

namespace lumarc::conflictchecker {
namespace {

using Op = ConflictCheckOperation;
constexpr Op FC = Op::FileChange, FD = Op::FileDelete, DC = Op::FolderChange, DD = Op::FolderDelete;

// Runs GetClearance on a thread of its own; the result arrives on the channel.
kit::Chan<kit::Error> ClearAsync(const std::shared_ptr<ConflictChecker>& cc, uint64_t id) {
  kit::Chan<kit::Error> out(1);
  kit::Go([cc, id, out] { out.Send(cc->GetClearance(id)); });
  return out;
}

// The result, or a failure after a safety limit (a hang is a failure, not a wait).
kit::Error Await(const kit::Chan<kit::Error>& ch) {
  kit::RecvCase<kit::Error> r(ch);
  kit::RecvCase<kit::Time> limit(kit::After(std::chrono::seconds(30), kit::RealClock()));
  if (kit::Select(r, limit) != 0) {
    ADD_FAILURE() << "clearance never ended";
    return kit::New("hang");
  }
  return r.value;
}

int64_t CodeOf(const kit::Error& e) {
  auto* c = kit::As<ccError>(e);
  return c ? static_cast<int64_t>(c->ErrCode()) : 0;
}

uint64_t MustOpen(ConflictChecker& cc, const std::string& path, Op kind) {
  auto [id, err] = cc.Open(path, kind);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(id, 0u);
  return id;
}

TEST(ConflictChecker, UnsupportedKindsUseNoId) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto cc = New(10, log);
  for (int k : {0, 5, -1}) {
    auto [id, err] = cc->Open("/a", static_cast<Op>(k));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(CodeOf(err), 7);
    EXPECT_EQ(err.Text(), "unsupported conflict check operation");
  }
  EXPECT_EQ(MustOpen(*cc, "/a", FC), 1u);
  EXPECT_EQ(MustOpen(*cc, "/b", FC), 2u);
  cc->Shutdown();
  auto lines = log->Texts();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info module=lumarc op=start message=conflict checker worker started");
  EXPECT_TRUE(log->Contains(
      "debug module=lumarc op=open message=conflict checker received open operation seqID=1 path=/a "
      "changeType=FileChange"));
}

// Whether an incoming operation waits for an earlier open one: a waiter
// receives the earlier operation's result, here an error that leaves no
// history, so that result shows the link.
struct WaitCase {
  const char* name;
  const char* activePath;
  Op active;
  const char* inPath;
  Op incoming;
  bool waits;
};

class Waits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Waits, OnlyConflictingEarlierOperationsHoldUp) {
  const auto& c = GetParam();
  auto cc = New(100, nullptr);
  uint64_t a = MustOpen(*cc, c.activePath, c.active);
  ASSERT_FALSE(cc->GetClearance(a));
  uint64_t b = MustOpen(*cc, c.inPath, c.incoming);
  auto res = ClearAsync(cc, b);
  if (!c.waits) {
    EXPECT_FALSE(Await(res));  // returns while the earlier one is still open
    ASSERT_FALSE(cc->Close(a, kit::New("marker")));
  } else {
    kit::Error early;
    bool ok = false;
    EXPECT_FALSE(res.TryRecv(early, ok)) << "cleared before the earlier operation closed";
    ASSERT_FALSE(cc->Close(a, kit::New("marker")));
    EXPECT_EQ(Await(res).Text(), "marker");
  }
  EXPECT_FALSE(cc->Close(b, kit::Error()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Waits,
    ::testing::Values(WaitCase{"TwoFileChanges", "/a/f", FC, "/a/f", FC, true},
                      WaitCase{"FileChangeUnderFolderChange", "/a", DC, "/a/b/f", FC, true},
                      WaitCase{"FileChangeUnderFolderDelete", "/a", DD, "/a/b/f", FC, false},
                      WaitCase{"FolderDeleteOverFileDelete", "/a/x/y", FD, "/a", DD, true},
                      WaitCase{"FolderDeleteOverFileChange", "/a/x", FC, "/a", DD, false},
                      WaitCase{"SiblingPrefix", "/a/b", DC, "/a/bc", FC, false},
                      WaitCase{"SiblingPrefixDelete", "/a/bc", FD, "/a/b", DD, false},
                      WaitCase{"UncleanSamePath", "/a//b/", FC, "/a/b", FC, true},
                      WaitCase{"FolderChangeThenFileDelete", "/a", DC, "/a", FD, false},
                      WaitCase{"FileDeleteThenFolderChange", "/a", FD, "/a", DC, true},
                      WaitCase{"RelativeDotIsNoAncestor", ".", DC, "a", FC, false},
                      WaitCase{"RelativeFolderChange", "a", DC, "a/b", FC, true},
                      WaitCase{"RelativeDotIsNoFolderToDelete", "a/x", FD, ".", DD, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConflictChecker, WaiterGetsTheFailureOfTheOperationItWaitedFor) {
  auto cc = New(100, nullptr);
  uint64_t a = MustOpen(*cc, "/a/f", FC);
  uint64_t b = MustOpen(*cc, "/a/f", FC);
  auto res = ClearAsync(cc, b);
  ASSERT_FALSE(cc->Close(a, NewErrOpFailed(42)));
  kit::Error err = Await(res);
  EXPECT_EQ(CodeOf(err), 3);
  EXPECT_EQ(err.Text(), "operation failed with error code: 42");
  EXPECT_EQ(err.Unwrap().Text(), "conflict checker error");
  // A failed FileChange leaves no history: the next one is cleared.
  uint64_t c = MustOpen(*cc, "/a/f", FC);
  ASSERT_FALSE(cc->Close(b, kit::Error()));
  EXPECT_FALSE(cc->GetClearance(c));
}

TEST(ConflictChecker, UnknownAndClosedIds) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto cc = New(100, log);
  uint64_t a = MustOpen(*cc, "/a", FC);
  ASSERT_FALSE(cc->Close(a, kit::Error()));
  for (uint64_t id : {a, uint64_t{99}}) {
    kit::Error g = cc->GetClearance(id);
    EXPECT_EQ(CodeOf(g), 2);
    EXPECT_EQ(g.Text(), "invalid sequence ID: " + std::to_string(id));
    kit::Error c = cc->Close(id, kit::Error());
    EXPECT_EQ(c.Text(), "invalid sequence ID: " + std::to_string(id));
  }
  EXPECT_TRUE(log->Contains("error module=lumarc op=getReceiver message=receiver does not exist "
                            "error=invalid sequence ID: 99"));
  EXPECT_TRUE(log->Contains("error module=lumarc message=failed to close operation seqID=99 "
                            "error=invalid sequence ID: 99"));
}

// One failure closed, then clearances of later operations.
struct HistoryCase {
  const char* name;
  const char* failedPath;
  Op failed;
  const char* laterPath;
  Op later;
  int64_t code;        // 0: cleared
  const char* text;    // expected text when refused
};

class History : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(History, RefusesOperationsWhosePremiseFailed) {
  const auto& c = GetParam();
  auto cc = New(100, nullptr);
  uint64_t f = MustOpen(*cc, c.failedPath, c.failed);
  ASSERT_FALSE(cc->Close(f, NewErrOpFailed(77)));
  uint64_t l = MustOpen(*cc, c.laterPath, c.later);
  kit::Error err = cc->GetClearance(l);
  EXPECT_EQ(CodeOf(err), c.code) << err.Text();
  if (c.code) {
    EXPECT_EQ(err.Text(), c.text);
  }
}

constexpr const char* kHist77 = "operation conflicts with historical failure (error code: 77)";
constexpr const char* kDesc = "operation conflicts with descendant historical failure";

INSTANTIATE_TEST_SUITE_P(
    Table, History,
    ::testing::Values(HistoryCase{"FileChangeUnderFailedFolder", "/a", DC, "/a/x", FC, 4, kHist77},
                      HistoryCase{"FolderChangeAtFailedFolder", "/a", DC, "/a", DC, 4, kHist77},
                      HistoryCase{"FolderDeleteAtFailedFolder", "/a", DC, "/a", DD, 4, kHist77},
                      HistoryCase{"FileChangeAtFailedFolder", "/a", DC, "/a", FC, 0, ""},
                      HistoryCase{"FolderDeleteOverFailedDelete", "/a/x", FD, "/a", DD, 5, kDesc},
                      HistoryCase{"FileDeleteAgain", "/a/x", FD, "/a/x", FD, 0, ""},
                      HistoryCase{"FileChangeAtFailedDelete", "/a/x", FD, "/a/x", FC, 4, kHist77},
                      HistoryCase{"FailedFileChangeRecordsNothing", "/a", FC, "/a", FD, 0, ""},
                      HistoryCase{"RelativeRootFailureRefusesNothingBelow", ".", DC, "a", FC, 0, ""},
                      HistoryCase{"RelativeRootDeleteOverFailure", "a/x", FD, ".", DD, 5, kDesc}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConflictChecker, OnlyOpFailedErrorsEnterTheHistory) {
  auto cc = New(100, nullptr);
  uint64_t f = MustOpen(*cc, "/a", DC);
  ASSERT_FALSE(cc->Close(f, kit::New("engine said no")));
  EXPECT_FALSE(cc->GetClearance(MustOpen(*cc, "/a/x", FC)));
}

TEST(ConflictChecker, TwoFailuresAtOnePathCountTwiceAndKeepTheSecondCode) {
  auto cc = New(2, nullptr);
  ASSERT_FALSE(cc->Close(MustOpen(*cc, "/a", DC), NewErrOpFailed(1)));
  uint64_t probe = MustOpen(*cc, "/a/x", FC);
  EXPECT_EQ(cc->GetClearance(probe).Text(), "operation conflicts with historical failure (error code: 1)");
  ASSERT_FALSE(cc->Close(probe, kit::Error()));
  ASSERT_FALSE(cc->Close(MustOpen(*cc, "/a", DC), NewErrOpFailed(2)));
  // Limit 2 reached: every clearance, on any path, is refused and abortable.
  for (const char* p : {"/a/x", "/elsewhere"}) {
    uint64_t id = MustOpen(*cc, p, FC);
    kit::Error err = cc->GetClearance(id);
    ASSERT_FALSE(cc->Close(id, kit::Error()));
    EXPECT_EQ(CodeOf(err), 6) << p;
    EXPECT_EQ(err.Text(), "maximum failed operations history limit exceeded");
    ASSERT_NE(kit::As<IsAbortableError>(err), nullptr);
    EXPECT_TRUE(kit::As<IsAbortableError>(err)->IsAbortable());
  }
  // Close still records.
  EXPECT_FALSE(cc->Close(MustOpen(*cc, "/b", FD), NewErrOpFailed(3)));
  EXPECT_FALSE(kit::As<IsAbortableError>(NewErrOpFailed(3))->IsAbortable());
}

TEST(ConflictChecker, TheSecondCodeIsKeptBelowTheLimit) {
  auto cc = New(100, nullptr);
  ASSERT_FALSE(cc->Close(MustOpen(*cc, "/a", DC), NewErrOpFailed(1)));
  ASSERT_FALSE(cc->Close(MustOpen(*cc, "/a", DC), NewErrOpFailed(2)));
  EXPECT_EQ(cc->GetClearance(MustOpen(*cc, "/a/x", FC)).Text(),
            "operation conflicts with historical failure (error code: 2)");
}

TEST(ConflictChecker, LimitZeroRefusesEveryClearance) {
  auto cc = New(0, nullptr);
  EXPECT_EQ(CodeOf(cc->GetClearance(MustOpen(*cc, "/a", FC))), 6);
}

TEST(ConflictChecker, ShutdownReleasesWaitersAndLaterCallsAnswerCalmly) {
  auto log = std::make_shared<svctest::CapturingLogger>();
  auto cc = New(100, log);
  uint64_t a = MustOpen(*cc, "/a", FC);
  uint64_t b = MustOpen(*cc, "/a", FC);
  auto res = ClearAsync(cc, b);
  cc->Shutdown();
  EXPECT_EQ(CodeOf(Await(res)), 1);
  EXPECT_FALSE(cc->Close(a, kit::Error()));
  EXPECT_FALSE(cc->Close(b, NewErrOpFailed(1)));
  auto [id, err] = cc->Open("/x", FC);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(err.Text(), "conflict checker is already shutdown");
  EXPECT_EQ(CodeOf(cc->GetClearance(a)), 1);
  cc->Shutdown();  // again
  Stats st = cc->GetStats();
  EXPECT_EQ(st.Open, 3u);
  EXPECT_EQ(st.Close, 2u);
  EXPECT_EQ(st.GetClearanceIn, 2u);
  EXPECT_EQ(st.GetClearanceOut, 2u);
  EXPECT_TRUE(log->Contains("debug module=lumarc op=shutdown message=closing all pending operations"));
  EXPECT_TRUE(log->Contains("info module=lumarc op=shutdown message=conflict checker shutdown complete"));
}

TEST(ConflictChecker, ConcurrentShutdownsAllReturn) {
  auto cc = New(100, nullptr);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { cc->Shutdown(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(CodeOf(cc->Open("/a", FC).second), 1);
}

TEST(ConflictChecker, SecondClearanceOnlyConsultsHistory) {
  auto cc = New(100, nullptr);
  uint64_t a = MustOpen(*cc, "/a", DC);
  uint64_t b = MustOpen(*cc, "/a/f", FC);
  auto first = ClearAsync(cc, b);
  ASSERT_FALSE(cc->Close(a, kit::Error()));
  EXPECT_FALSE(Await(first));
  uint64_t c = MustOpen(*cc, "/a", DC);
  ASSERT_FALSE(cc->Close(c, NewErrOpFailed(9)));
  // No receivers are left, so it does not wait; the history now refuses it.
  EXPECT_EQ(cc->GetClearance(b).Text(), "operation conflicts with historical failure (error code: 9)");
}

TEST(ConflictChecker, ElapsedTimeIsReadFromTheServiceClock) {
  auto fc = std::make_shared<kit::FakeClock>();
  auto prev = kit::SetClock(fc);
  {
    auto cc = New(100, nullptr);
    uint64_t a = MustOpen(*cc, "/a", FC);
    uint64_t b = MustOpen(*cc, "/a", FC);
    auto res = ClearAsync(cc, b);
    // Waits until the clearance has started (counted In) before moving time.
    while (cc->GetStats().GetClearanceIn == 0) std::this_thread::yield();
    fc->Advance(std::chrono::milliseconds(1500));
    ASSERT_FALSE(cc->Close(a, kit::Error()));
    EXPECT_FALSE(Await(res));
    EXPECT_EQ(cc->GetStats().GetClearanceElapsedMS, 1500u);
  }
  kit::SetClock(prev);
}

}  // namespace
}  // namespace lumarc::conflictchecker
