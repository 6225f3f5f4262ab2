#include "conflictchecker/adapter.h"

#include <gtest/gtest.h>

#include "lumarc/lumarc_error.h"
#include "screener/internal.h"
#include "svctest/fake_backup_op.h"

namespace conflictchecker {
namespace {

using Call = svctest::FakeConflictCheckOp::Call;
using Op = spec::ConflictCheckOperation;

TEST(ConflictCheckAdapter, NoSessionIsAnAbortableError) {
  auto cc = New(nullptr);
  ASSERT_FALSE(cc.ok());
  EXPECT_EQ(cc.error().Text(), "data pipeline object can't be nil");
  EXPECT_TRUE(screener::isAbortable(cc.error()));
  EXPECT_NE(kit::As<Error>(cc.error()), nullptr);
}

TEST(ConflictCheckAdapter, CallsPassThroughToTheSessionHandle) {
  auto session = svctest::FakeBackupOp::New();
  auto cc = New(session);
  ASSERT_TRUE(cc.ok());
  auto a = (*cc)->OpenOp("/dest/a", Op::FileDelete);
  auto b = (*cc)->OpenOp("/dest/d", Op::FolderChange);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, 1u);
  EXPECT_EQ(*b, 2u);
  EXPECT_FALSE((*cc)->GetClearance(2));
  EXPECT_FALSE((*cc)->CloseOp(2, 1));
  auto calls = session->ConflictCheck()->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].path, "/dest/a");
  EXPECT_EQ(calls[0].op, lumarc::ConflictCheckOperation::FileDelete);
  EXPECT_EQ(calls[1].op, lumarc::ConflictCheckOperation::FolderChange);
  EXPECT_EQ(calls[2].call, Call::Clearance);
  EXPECT_EQ(calls[2].seq, 2u);
  EXPECT_EQ(calls[3].call, Call::Close);
  EXPECT_EQ(calls[3].errCode, 1u);
}

TEST(ConflictCheckAdapter, ErrorsSayWhetherTheBackupMustStop) {
  auto engine = [](const char* text, bool hint) { return svctest::FakeConflictCheckOp::EngineCheckerError(text, hint); };
  struct Case {
    const char* name;
    Call call;
    kit::Error err;
    std::string wantText;
    bool wantAbortable;
  } cases[] = {
      {"engine error without hint, clearance", Call::Clearance, engine("path busy", false), "path busy", false},
      {"engine error with hint, clearance", Call::Clearance, engine("too many failures", true), "too many failures",
       true},
      {"engine error with hint, open", Call::Open, engine("shut down", true), "shut down", true},
      {"engine error without hint, close", Call::Close, engine("unknown id", false), "unknown id", false},
      {"wrapped engine error keeps its hint", Call::Clearance, kit::Wrap(engine("too many failures", true), "ctx"),
       "too many failures", true},
      {"plain error, clearance", Call::Clearance, kit::New("boom"), "data pipeline err translation failed boom", false},
      {"plain error, open", Call::Open, kit::New("queue closed"),
       "data pipeline err translation failed queue closed", false},
      {"plain error, close", Call::Close, kit::New("gone"), "data pipeline err translation failed gone", false},
  };
  for (const auto& c : cases) {
    auto session = svctest::FakeBackupOp::New();
    session->ConflictCheck()->Fail(c.call, c.err);
    auto cc = New(session);
    ASSERT_TRUE(cc.ok()) << c.name;
    kit::Error got;
    switch (c.call) {
      case Call::Open: {
        auto seq = (*cc)->OpenOp("/dest/x", Op::FileChange);
        ASSERT_FALSE(seq.ok()) << c.name;
        got = seq.error();
        break;
      }
      case Call::Clearance:
        got = (*cc)->GetClearance(7);
        break;
      case Call::Close:
        got = (*cc)->CloseOp(7, 0);
        break;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got.Text(), c.wantText) << c.name;
    EXPECT_EQ(screener::isAbortable(got), c.wantAbortable) << c.name;
    EXPECT_EQ(screener::isAbortable(kit::Wrap(got, "failed to register with conflict checker")), c.wantAbortable)
        << c.name;
    ASSERT_NE(kit::As<Error>(got), nullptr) << c.name;
    if (std::string(c.name).rfind("engine", 0) == 0) {
      auto* lu = kit::As<lumarc::LumarcError>(got);
      ASSERT_NE(lu, nullptr) << c.name;
      EXPECT_EQ(lu->Errcode(), lumarc::ErrConflictCheck) << c.name;
    }
  }
}

TEST(ConflictCheckAdapter, ErrorWithoutInnerErrorHasNoText) {
  EXPECT_EQ(Error(nullptr, true).Text(), "");
  EXPECT_EQ(translateLuErr(nullptr).Text(), "data pipeline err translation failed ");
}

}  // namespace
}  // namespace conflictchecker
