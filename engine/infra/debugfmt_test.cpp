#include "infra/debugfmt.h"

#include <gtest/gtest.h>

namespace infra::debugfmt {
namespace {

struct Inner {
  std::string debug() const { return Record("Inner").field("n", 1).finish(); }
};

TEST(DebugFmt, RecordsOptionalsMapsAndLists) {
  std::optional<std::string> some = "x";
  std::optional<int> none;
  std::map<std::string, int> m{{"a", 1}, {"b", 2}};
  std::string s = Record("Rec")
                      .field("name", "n\"1")
                      .field("flag", true)
                      .field("count", uint64_t{42})
                      .field("some", some)
                      .field("none", none)
                      .field("map", m)
                      .field("list", std::vector<int>{1, 2})
                      .field("inner", Inner{})
                      .field("raw", Raw{"ConnectionRefused"})
                      .finish();
  EXPECT_EQ(s,
            "Rec { name: \"n\\\"1\", flag: true, count: 42, some: Some(\"x\"), none: None, "
            "map: {\"a\": 1, \"b\": 2}, list: [1, 2], inner: Inner { n: 1 }, raw: ConnectionRefused }");
  EXPECT_EQ(Record("Unit").finish(), "Unit");
  EXPECT_EQ(Tuple("Os").field(5).field("t").finish(), "Os(5, \"t\")");
}

TEST(DebugFmt, QuotedForm) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
           {std::string("nul\0", 4), "\"nul\\0\""},
           {"\x1b", "\"\\u{1b}\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
           {"bad\xc3", "\"bad\\xc3\""},
           {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
           {"'", "\"'\""},
       })
    EXPECT_EQ(infra::debugfmt::quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace infra::debugfmt
