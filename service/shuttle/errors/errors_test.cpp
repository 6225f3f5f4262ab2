#include "errors/errors.h"

#include <gtest/gtest.h>

#include "lumarc/lumarc_error.h"

namespace {

TEST(JobErrorTest, EngineErrorKeepsCodeHintAndText) {
  struct Case {
    int64_t code;
    bool hint;
  } cases[] = {{100095, false}, {100030, true}, {400, true}};
  for (const auto& c : cases) {
    kit::Error lu = lumarc::NewLumarcError(kit::New("engine says no"), c.code, c.hint);
    kit::Error e = errors::TranslateLuErr(kit::Wrap(lu, "context"));
    const auto* je = kit::As<errors::Error>(e);
    ASSERT_NE(je, nullptr);
    EXPECT_EQ(je->Code(), c.code);
    EXPECT_EQ(je->IsAbortable(), c.hint);
    EXPECT_EQ(e.Text(), "engine says no");
    ASSERT_NE(kit::As<lumarc::LumarcError>(e), nullptr);
    EXPECT_EQ(kit::As<lumarc::LumarcError>(e)->Errcode(), c.code);
  }
}

TEST(JobErrorTest, PlainErrorTranslatesWithoutCodeOrHint) {
  kit::Error e = errors::TranslateLuErr(kit::New("boom"));
  EXPECT_EQ(e.Text(), "data pipeline err translation failed,boom");
  const auto* je = kit::As<errors::Error>(e);
  ASSERT_NE(je, nullptr);
  EXPECT_EQ(je->Code(), 0);
  EXPECT_FALSE(je->IsAbortable());
}

TEST(JobErrorTest, NewTakesTheFirstCodeInTheChain) {
  kit::Error inner = errors::New(kit::New("x"), false);  // code 0 offers a code too
  EXPECT_EQ(kit::As<errors::Error>(errors::New(kit::Wrap(inner, "ctx"), true))->Code(), 0);
  kit::Error coded = lumarc::NewLumarcError(kit::New("y"), 7, false);
  kit::Error e = errors::New(kit::Wrap(errors::TranslateLuErr(coded), "ctx"), true);
  EXPECT_EQ(kit::As<errors::Error>(e)->Code(), 7);
  EXPECT_TRUE(kit::As<errors::Error>(e)->IsAbortable());
  EXPECT_EQ(lumarc::LumarcError(kit::Error(), 1, false).Error(), "No error");
}

}  // namespace
