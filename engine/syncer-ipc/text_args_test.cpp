#include "text_args.h"

#include <gtest/gtest.h>

TEST(TextArgs, Utf8Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\x80", false},            // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(csyncer::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextArgs, CopiesValidTextAndRefusesInvalid) {
  EXPECT_EQ(csyncer::text_arg("backup"), "backup");
  EXPECT_EQ(csyncer::text_arg("bad\xfe"), std::nullopt);
}
