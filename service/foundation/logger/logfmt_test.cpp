#include "logger/logfmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace logger {
namespace {

std::string Encode(std::vector<Value> kv) {
  std::string out;
  EXPECT_EQ(EncodeKeyvals(kv, out), "");
  return out;
}

struct Stringer {
  std::string String() const { return "s t"; }
};

TEST(Logfmt, ValueKinds) {
  int seven = 7;
  int* none = nullptr;
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {"plain", "k=plain"},
      {"with blank", R"(k="with blank")"},
      {"", "k="},
      {"null", R"(k="null")"},
      {Value(), "k=null"},
      {nullptr, "k=null"},
      {static_cast<const char*>(nullptr), "k=null"},
      {none, "k=null"},
      {&seven, "k=7"},
      {std::optional<int>(), "k=null"},
      {std::optional<std::string>("x"), "k=x"},
      {-42, "k=-42"},
      {std::uint64_t{18446744073709551615u}, "k=18446744073709551615"},
      {true, "k=true"},
      {1.5, "k=1.5"},
      {1e6, "k=1e+06"},
      {123456.0, "k=123456"},
      {0.0001, "k=0.0001"},
      {0.00001, "k=1e-05"},
      {std::runtime_error("no space left on device"), R"(k="no space left on device")"},
      {Value::ErrorText("(MISSING)"), "k=(MISSING)"},
      {kit::Wrap(kit::New("denied"), "open a"), R"(k="open a: denied")"},
      {kit::Error(), "k=null"},
      {Stringer{}, R"(k="s t")"},
      {std::vector<std::uint8_t>{'a', 'b'}, "k=ab"},
      {std::vector<int>{1, 2}, R"(k="unsupported value type")"},
      {std::map<std::string, int>{}, R"(k="unsupported value type")"},
      {"a=b", R"(k="a=b")"},
      {"say \"hi\"", R"(k="say \"hi\"")"},
      {"back\\slash", R"(k=back\slash)"},
      {"tab\there", R"(k="tab\there")"},
      {"nl\ncr\r", R"(k="nl\ncr\r")"},
      {std::string("nul\0x", 5), R"(k="nul\u0000x")"},
      {"\x1b[0m", R"(k="\u001b[0m")"},
      {"caf\xc3\xa9", "k=caf\xc3\xa9"},
      {"bad\xff", R"(k="bad\ufffd")"},
      {"\xe2\x82", R"(k="\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode({"k", c.v}), c.want) << c.want;
  }
}

TEST(Logfmt, KeysAreCleaned) {
  EXPECT_EQ(Encode({"a b=\"c\"\n", 1}), "abc=1");
  EXPECT_EQ(Encode({"k\xff", 1}), "k=1");
  std::string out;
  EXPECT_NE(EncodeKeyvals(std::vector<Value>{" =", 1}, out), "");
  EXPECT_NE(EncodeKeyvals(std::vector<Value>{Value(), 1}, out), "");
}

TEST(Logfmt, PairsInOrder) {
  EXPECT_EQ(Encode({"message", "Dataplane will listen on ", "addr", "127.0.0.1", "port", 40123}),
            R"(message="Dataplane will listen on " addr=127.0.0.1 port=40123)");
}

TEST(Logfmt, Timestamp) {
  using namespace std::chrono;
  // 2024-03-02T09:30:15Z
  system_clock::time_point base{seconds{1709371815}};
  EXPECT_EQ(FormatTimestamp(base, false), "2024-03-02T09:30:15Z");
  EXPECT_EQ(FormatTimestamp(base + milliseconds{250}, false), "2024-03-02T09:30:15.25Z");
  EXPECT_EQ(FormatTimestamp(base + nanoseconds{123456789}, false),
            "2024-03-02T09:30:15.123456789Z");
  EXPECT_EQ(FormatTimestamp(base + nanoseconds{100}, false), "2024-03-02T09:30:15.0000001Z");

  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "IST-5:30", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(base + milliseconds{5}, true), "2024-03-02T15:00:15.005+05:30");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(base, true), "2024-03-02T04:30:15-05:00");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(base, true), "2024-03-02T09:30:15Z");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace logger
