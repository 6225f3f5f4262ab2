#include "main/options.h"

#include <gtest/gtest.h>

namespace mainopts {
namespace {

TEST(Options, Table) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string lock;
    bool locationOnly;
    std::string message;
  } cases[] = {
      {{}, ParseOutcome::kOk, "", false, ""},
      {{"-L", "/tmp/a"}, ParseOutcome::kOk, "/tmp/a", false, ""},
      {{"--L", "/tmp/a"}, ParseOutcome::kOk, "/tmp/a", false, ""},
      {{"-L=/tmp/b"}, ParseOutcome::kOk, "/tmp/b", false, ""},
      {{"--L=/tmp/b=c"}, ParseOutcome::kOk, "/tmp/b=c", false, ""},
      {{"-L", "-x"}, ParseOutcome::kOk, "-x", false, ""},
      {{"--location-permission-only"}, ParseOutcome::kOk, "", true, ""},
      {{"-location-permission-only=false", "-L", "x"}, ParseOutcome::kOk, "x", false, ""},
      {{"-location-permission-only=TRUE"}, ParseOutcome::kOk, "", true, ""},
      {{"-L", "a", "rest", "-bogus"}, ParseOutcome::kOk, "a", false, ""},
      {{"--", "-bogus"}, ParseOutcome::kOk, "", false, ""},
      {{"-", "-bogus"}, ParseOutcome::kOk, "", false, ""},
      {{"-h"}, ParseOutcome::kHelp, "", false, ""},
      {{"--help"}, ParseOutcome::kHelp, "", false, ""},
      {{"-bogus"}, ParseOutcome::kError, "", false, "flag provided but not defined: -bogus"},
      {{"-l", "x"}, ParseOutcome::kError, "", false, "flag provided but not defined: -l"},
      {{"-L"}, ParseOutcome::kError, "", false, "flag needs an argument: -L"},
      {{"---L", "x"}, ParseOutcome::kError, "", false, "bad flag syntax: ---L"},
      {{"-=x"}, ParseOutcome::kError, "", false, "bad flag syntax: -=x"},
      {{"-location-permission-only=maybe"}, ParseOutcome::kError, "", false,
       "invalid boolean value \"maybe\" for -location-permission-only: parse error"},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << name;
    EXPECT_EQ(r.message, c.message) << name;
    if (c.outcome == ParseOutcome::kOk) {
      EXPECT_EQ(r.options.L, c.lock) << name;
      EXPECT_EQ(r.options.locationPermissionOnly, c.locationOnly) << name;
    }
  }
}

TEST(Options, UsageNamesBothOptions) {
  std::string u = Usage("pramvel");
  EXPECT_NE(u.find("OS object-name to keep process alive"), std::string::npos);
  EXPECT_NE(u.find("Only request location permission and exit after timeout"), std::string::npos);
}

}  // namespace
}  // namespace mainopts
