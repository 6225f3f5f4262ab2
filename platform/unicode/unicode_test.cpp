#include "unicode/unicode.h"

#include <gtest/gtest.h>

namespace {

struct Row {
  const char* in;
  const char* lower;
  const char* upper;
  const char* folded;
};

TEST(Unicode, CaseTable) {
  const Row rows[] = {
      {"NO ROUTE TO HOST", "no route to host", "NO ROUTE TO HOST", "no route to host"},
      {"ÉTÉ", "été", "ÉTÉ", "été"},
      // Root-locale lower-casing keeps the dot above as a combining mark; İ has only a
      // full folding, so simple folding leaves it alone.
      {"İ", "i\xCC\x87", "İ", "İ"},
      // Full upper-casing expands ß; simple folding keeps it.
      {"Straße", "straße", "STRASSE", "straße"},
      {"ΣΑΣ ς", "σας ς", "ΣΑΣ Σ", "σασ σ"},
      {"", "", "", ""},
      {"already 123", "already 123", "ALREADY 123", "already 123"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(unicode::to_lower(r.in), r.lower);
    EXPECT_EQ(unicode::to_upper(r.in), r.upper);
    EXPECT_EQ(unicode::fold_simple(r.in), r.folded);
  }
}

TEST(Unicode, IllFormedBytesBecomeReplacementCharacters) {
  const std::string bad = std::string("AB\xFF") + "C\xC3" + std::string("\0D", 2) + "\xED\xA0\x80";
  EXPECT_FALSE(unicode::is_valid_utf8(bad));
  for (auto fn : {&unicode::to_lower, &unicode::to_upper, &unicode::fold_simple}) {
    const std::string out = fn(bad);
    EXPECT_TRUE(unicode::is_valid_utf8(out));
    EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
  }
  EXPECT_EQ(unicode::to_lower(bad).substr(0, 5), "ab\xEF\xBF\xBD");
  // An embedded NUL is a character like any other.
  EXPECT_EQ(unicode::to_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Unicode, LongTextGrowsPastTheFirstGuess) {
  // U+0390 upper-cases to three code points (6 bytes from 2).
  std::string in;
  for (int i = 0; i < 1000; ++i) in += "\xCE\x90";
  const std::string up = unicode::to_upper(in);
  EXPECT_EQ(up.size(), 6000u);
  EXPECT_TRUE(unicode::is_valid_utf8(up));
}

}  // namespace
