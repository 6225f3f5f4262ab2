#include "kit/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "kit/result.h"

namespace {

// A view an error kind may offer, as the shared types declare them.
class CodeView {
 public:
  virtual ~CodeView() = default;
  virtual int64_t ErrorCode() const = 0;
};

class CodedError : public kit::ErrorValue, public CodeView {
 public:
  explicit CodedError(int64_t c) : code_(c) {}
  std::string Text() const override { return "coded " + std::to_string(code_); }
  int64_t ErrorCode() const override { return code_; }

 private:
  int64_t code_;
};

TEST(Error, WrapJoinsContextAndCause) {
  kit::Error cause = kit::New("disk gone");
  kit::Error e = kit::Wrap(kit::Wrap(cause, "open"), "backup");
  EXPECT_EQ(e.Text(), "backup: open: disk gone");
  EXPECT_TRUE(kit::Is(e, cause));
  EXPECT_FALSE(kit::Is(e, kit::New("disk gone")));  // identity, not text
  EXPECT_EQ(kit::Root(e), cause);
  EXPECT_EQ(kit::Root(cause), cause);
}

TEST(Error, WrapOfNoErrorIsNoError) {
  EXPECT_FALSE(kit::Wrap(kit::Error(), "ctx"));
  EXPECT_EQ(kit::Error().Text(), "");
  EXPECT_FALSE(kit::Root(kit::Error()));
}

TEST(Error, AsFindsFirstViewInChain) {
  kit::Error inner = kit::Make<CodedError>(300004);
  kit::Error outer = kit::Wrap(kit::Make<CodedError>(7), "x");
  EXPECT_EQ(kit::As<CodeView>(kit::Wrap(inner, "ctx"))->ErrorCode(), 300004);
  EXPECT_EQ(kit::As<CodeView>(outer)->ErrorCode(), 7);
  EXPECT_EQ(kit::As<CodeView>(kit::New("plain")), nullptr);
  EXPECT_EQ(kit::As<CodeView>(kit::Error()), nullptr);
}

TEST(Error, ErrnoAndPathError) {
  kit::Error e = kit::Wrap(kit::NewPathError("open", "/x/y", ENOSPC), "write");
  EXPECT_EQ(e.Text(), "write: open /x/y: no space left on device");
  EXPECT_EQ(kit::ErrnoOf(e), ENOSPC);
  ASSERT_NE(kit::As<kit::PathError>(e), nullptr);
  EXPECT_EQ(kit::As<kit::PathError>(e)->Path(), "/x/y");
  EXPECT_EQ(kit::ErrnoOf(kit::New("x")), 0);
}

TEST(Result, ValueOrError) {
  kit::Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(ok.error());
  kit::Result<int> bad = kit::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
  kit::Result<int> empty = kit::Error();  // a result must say why it has no value
  EXPECT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error());
}

}  // namespace
