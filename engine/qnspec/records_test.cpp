// Path fields, hidden texts, session and error records, and round trips of every field kind.
#include <gtest/gtest.h>

#include <mutex>

#include "qnspec/apierror.h"
#include "qnspec/log.h"
#include "qnspec/path_handling.h"
#include "qnspec/record_codec.h"
#include "qnspec/session.h"
#include "qnspec/test_support.h"

namespace qnspec {
namespace {

using testing::hx;
using testing::to_hex;

struct Logged {
  log::Level level;
  std::string target;
  std::string message;
};
std::vector<Logged>& lines() {
  static std::vector<Logged> v;
  return v;
}
void capture(log::Level level, std::string_view target, std::string_view message) {
  lines().push_back({level, std::string(target), std::string(message)});
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    log::set_sink(&capture);
  }
  void TearDown() override { log::set_sink(nullptr); }
};

struct Inner {
  std::uint32_t n = 0;
  std::string s;
  static constexpr auto wire() {
    using namespace wire;
    return record("Inner", required<&Inner::n>("n", "n"), defaulted<&Inner::s>("s", "s"));
  }
  bool operator==(const Inner&) const = default;
};

// One field of every kind.
struct Mixed {
  std::string text;
  SecretString secret;
  bool flag = false;
  std::uint8_t small = 0;
  std::int32_t neg = 0;
  std::uint64_t big = 0;
  float ratio = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> list;
  std::map<std::string, std::int64_t> table;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::string path;
  arc_path_handling::SharedPath shared;
  static constexpr auto wire() {
    using namespace wire;
    return record("Mixed", required<&Mixed::text>("text", "text"), required<&Mixed::secret>("secret", "secret"),
                  required<&Mixed::flag>("flag", "flag"), required<&Mixed::small>("small", "small"),
                  required<&Mixed::neg>("neg", "neg"), required<&Mixed::big>("big", "big"),
                  required<&Mixed::ratio>("ratio", "ratio"), required<&Mixed::bytes>("bytes", "bytes"),
                  required<&Mixed::list>("list", "list"), required<&Mixed::table>("table", "table"),
                  optional<&Mixed::inner>("inner", "inner"), required<&Mixed::inners>("inners", "inners"),
                  required<&Mixed::path, path_handling::Kind>("path", "path"),
                  required<&Mixed::shared, arc_path_handling::Kind>("shared", "shared"));
  }
};

struct PathRec {
  std::string path;
  static constexpr auto wire() {
    using namespace wire;
    return record("PathRec", required<&PathRec::path, path_handling::Kind>("path", "path"));
  }
};

struct OptPathRec {
  std::optional<std::string> path;
  static constexpr auto wire() {
    using namespace wire;
    return record("OptPathRec", optional<&OptPathRec::path, optional_path_handling::Kind>("path", "path"));
  }
};

Mixed sample() {
  Mixed m;
  m.text = "t\xc3\xa9\"";
  m.secret = SecretString("hunter2");
  m.flag = true;
  m.small = 255;
  m.neg = -70000;
  m.big = 18446744073709551615ull;
  m.ratio = 0.75f;
  m.bytes = {0, 1, 255};
  m.list = {1, 300, 70000};
  m.table = {{"a", -1}, {"b", 2}};
  m.inner = Inner{7, "x"};
  m.inners = {Inner{1, ""}, Inner{2, "y"}};
  m.path = "dir/\xff";
  m.shared = std::make_shared<const std::string>("ok/path");
  return m;
}

void expect_same(const Mixed& a, const Mixed& b) {
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.secret, b.secret);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.small, b.small);
  EXPECT_EQ(a.neg, b.neg);
  EXPECT_EQ(a.big, b.big);
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.list, b.list);
  EXPECT_EQ(a.table, b.table);
  EXPECT_EQ(a.inner, b.inner);
  EXPECT_EQ(a.inners, b.inners);
  EXPECT_EQ(a.path, b.path);
  ASSERT_TRUE(b.shared);
  EXPECT_EQ(*a.shared, *b.shared);
}

TEST_F(LogCapture, RoundTripEveryKindInBothCodecsAndForms) {
  const Mixed m = sample();
  MpWriter named;
  wire::write(named, m);
  auto back = wire::read_msgpack<Mixed>(named.bytes());
  ASSERT_TRUE(back.ok()) << back.error().message;
  expect_same(m, back.value());

  MpWriter positional(false);
  wire::write(positional, m);
  EXPECT_EQ(static_cast<unsigned char>(positional.bytes()[0]), 0x9e);  // fixarray of 14
  auto back2 = wire::read_msgpack<Mixed>(positional.bytes());
  ASSERT_TRUE(back2.ok()) << back2.error().message;
  expect_same(m, back2.value());

  JsonWriter json;
  wire::write(json, m);
  auto back3 = wire::read_json<Mixed>(json.text());
  ASSERT_TRUE(back3.ok()) << back3.error().message << "\n" << json.text();
  expect_same(m, back3.value());
  EXPECT_NE(json.text().find(R"("bytes":[0,1,255])"), std::string::npos);
  EXPECT_NE(json.text().find(R"("path":[100,105,114,47,255])"), std::string::npos);
  EXPECT_NE(json.text().find(R"("inner":{"n":7,"s":"x"})"), std::string::npos);

  Mixed none = m;
  none.inner.reset();
  JsonWriter j2;
  wire::write(j2, none);
  EXPECT_NE(j2.text().find(R"("inner":null)"), std::string::npos);
  auto back4 = wire::read_json<Mixed>(j2.text());
  ASSERT_TRUE(back4.ok());
  EXPECT_FALSE(back4.value().inner.has_value());
}

struct Omits {
  std::uint32_t n = 0;
  std::optional<std::string> note;
  std::optional<std::uint32_t> kept;
  static constexpr auto wire() {
    using namespace wire;
    return record("Omits", required<&Omits::n>("n", "n"), optional_omitted<&Omits::note>("note", "note"),
                  optional<&Omits::kept>("kept", "kept"));
  }
};

TEST(Writers, AbsentOptionalIsNilUnlessLeftOut) {
  MpWriter mp;
  wire::write(mp, Omits{1, std::nullopt, std::nullopt});
  EXPECT_EQ(to_hex(mp.bytes()), "82a16e01a46b657074c0");
  JsonWriter js;
  wire::write(js, Omits{1, std::nullopt, std::nullopt});
  EXPECT_EQ(js.text(), R"({"n":1,"kept":null})");
  MpWriter positional(false);
  wire::write(positional, Omits{1, std::nullopt, 2});
  EXPECT_EQ(to_hex(positional.bytes()), "9301c002");
  JsonWriter present;
  wire::write(present, Omits{1, "x", 2});
  EXPECT_EQ(present.text(), R"({"n":1,"note":"x","kept":2})");
}

TEST(Readers, BareListOfRecords) {
  auto mp = wire::read_msgpack_value<std::vector<Inner>>(hx("92 81a16e01 9102"));
  ASSERT_TRUE(mp.ok()) << mp.error().message;
  EXPECT_EQ(mp.value(), (std::vector<Inner>{Inner{1, ""}, Inner{2, ""}}));
  auto js = wire::read_json_value<std::vector<Inner>>(R"([{"n":1,"s":"a"},[2]])");
  ASSERT_TRUE(js.ok()) << js.error().message;
  EXPECT_EQ(js.value(), (std::vector<Inner>{Inner{1, "a"}, Inner{2, ""}}));
  auto bad = wire::read_json_value<std::vector<Inner>>(R"({"n":1})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(Debug, RecordFormHidesSecrets) {
  const std::string d = wire::debug_string(sample());
  EXPECT_EQ(d,
            "Mixed { text: \"t\xc3\xa9\\\"\", secret: \"SecretString\", flag: true, small: 255, neg: -70000, "
            "big: 18446744073709551615, ratio: 0.75, bytes: [0, 1, 255], list: [1, 300, 70000], "
            "table: {\"a\": -1, \"b\": 2}, inner: Some(Inner { n: 7, s: \"x\" }), "
            "inners: [Inner { n: 1, s: \"\" }, Inner { n: 2, s: \"y\" }], path: \"dir/\\xFF\", shared: \"ok/path\" }");
  EXPECT_EQ(d.find("hunter2"), std::string::npos);
}

TEST(Kinds, MapKeepsLastAndListsCheckElements) {
  auto d = wire::read_json<Mixed>(
      R"({"text":"","secret":"","flag":false,"small":0,"neg":0,"big":0,"ratio":0,"bytes":"AB","list":[],)"
      R"("table":{"k":1,"k":2},"inners":[],"path":"p","shared":"q"})");
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d.value().table.at("k"), 2);
  EXPECT_EQ(d.value().bytes, (std::vector<std::uint8_t>{'A', 'B'}));
  EXPECT_FALSE(d.value().inner.has_value());

  auto bad = wire::read_json<Mixed>(R"({"text":"","secret":"","flag":false,"small":256})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid value: integer `256`, expected u8 at line 1 column 48");
  // A bin where a list is expected: empty is an empty list, longer offers its bytes as numbers.
  auto empty_bin = wire::read_msgpack_value<std::vector<std::uint32_t>>(hx("c400"));
  ASSERT_TRUE(empty_bin.ok());
  EXPECT_TRUE(empty_bin.value().empty());
  auto bin_ints = wire::read_msgpack_value<std::vector<std::uint32_t>>(hx("c402 05ff"));
  ASSERT_TRUE(bin_ints.ok());
  EXPECT_EQ(bin_ints.value(), (std::vector<std::uint32_t>{5, 255}));
  auto list = wire::read_msgpack_value<std::vector<Inner>>(hx("c401 05"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message, "invalid type: integer `5`, expected struct Inner");
  auto texts = wire::read_msgpack_value<std::vector<std::string>>(hx("c401 05"));
  ASSERT_FALSE(texts.ok());
  EXPECT_EQ(texts.error().message, "invalid type: integer `5`, expected a string");
  auto bytes = wire::read_msgpack<Mixed>(hx("81 a56279746573 92 01 cd0100"));
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message, "invalid value: integer `256`, expected u8");
  auto secret = wire::read_msgpack<Mixed>(hx("81 a6736563726574 91 01"));
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().message, "invalid type: sequence, expected a string");
}

TEST_F(LogCapture, PathWithInvalidUtf8GoesOutAsBytesAndComesBack) {
  const PathRec rec{std::string("a/\xff", 3)};
  MpWriter mp;
  wire::write(mp, rec);
  EXPECT_EQ(to_hex(mp.bytes()), "81a470617468c403612fff");
  JsonWriter js;
  wire::write(js, rec);
  EXPECT_EQ(js.text(), R"({"path":[97,47,255]})");
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].level, log::Level::Info);
  EXPECT_EQ(lines()[0].target, "qnspec::path_handling");
  EXPECT_EQ(lines()[0].message, "Serializing path with invalid UTF-8 characters. Path=\"a/\\xFF\"");

  lines().clear();
  auto back = wire::read_msgpack<PathRec>(mp.bytes());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().path, rec.path);
  auto back_json = wire::read_json<PathRec>(js.text());
  ASSERT_TRUE(back_json.ok());
  EXPECT_EQ(back_json.value().path, rec.path);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].message, "Deserializing path with invalid UTF-8 characters. Path=\"a/\\xFF\"");
}

TEST_F(LogCapture, PathForms) {
  struct Row {
    const char* name;
    bool json;
    std::string body;
    std::string expected;  // "ok <path>" or the error
    std::size_t log_lines;
  };
  const std::vector<Row> table = {
      {"utf8 text", false, hx("81a470617468a3612f62"), "ok a/b", 0},
      {"ascii bin still logs", false, hx("81a470617468c403612f62"), "ok a/b", 1},
      {"str not utf8 logs", false, hx("81a470617468a2ff41"), "ok \xff" "A", 1},
      {"array of bytes", false, hx("81a470617468926162"), "ok ab", 1},
      {"array element 256", false, hx("81a47061746891cd0100"), "invalid value: integer `256`, expected u8", 0},
      {"number", false, hx("81a47061746805"), "invalid type: integer `5`, expected a string or array of bytes", 0},
      {"json string", true, R"({"path":"a/b"})", "ok a/b", 0},
      {"json array", true, R"({"path":[97,98]})", "ok ab", 1},
      {"json 256", true, R"({"path":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 13", 0},
      {"json number", true, R"({"path":5})",
       "invalid type: integer `5`, expected a string or array of bytes at line 1 column 10", 0},
  };
  for (const auto& row : table) {
    lines().clear();
    auto d = row.json ? wire::read_json<PathRec>(row.body) : wire::read_msgpack<PathRec>(row.body);
    EXPECT_EQ(d.ok() ? "ok " + d.value().path : d.error().message, row.expected) << row.name;
    EXPECT_EQ(lines().size(), row.log_lines) << row.name;
  }
}

TEST_F(LogCapture, OptionalPath) {
  auto nil = wire::read_msgpack<OptPathRec>(hx("81a470617468c0"));
  ASSERT_TRUE(nil.ok());
  EXPECT_FALSE(nil.value().path.has_value());
  auto null = wire::read_json<OptPathRec>(R"({"path":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null.value().path.has_value());
  auto missing = wire::read_json<OptPathRec>("{}");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().path.has_value());
  auto text = wire::read_json<OptPathRec>(R"({"path":"x"})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().path, "x");
  EXPECT_TRUE(lines().empty());
  auto bin = wire::read_msgpack<OptPathRec>(hx("81a470617468c40178"));
  ASSERT_TRUE(bin.ok());
  EXPECT_EQ(bin.value().path, "x");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].target, "qnspec::optional_path_handling");
  EXPECT_EQ(lines()[0].message, "Deserializing optional path with invalid UTF-8 characters. Path=\"x\"");
}

TEST(SecretString, PrintedFormsNeverShowTheValue) {
  for (const char* v : {"", "token"}) {
    SecretString s(v);
    EXPECT_EQ(s.display(), "SecretString");
    EXPECT_EQ(s.debug(), "\"SecretString\"");
    EXPECT_EQ(s.debug().size(), 14u);
    EXPECT_EQ(s.expose(), v);
  }
  struct Holder {
    SecretString s;
    static constexpr auto wire() { return wire::record("Holder", wire::required<&Holder::s>("s", "s")); }
  };
  auto arr = wire::read_json<Holder>(R"({"s":[1]})");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().message, "invalid type: sequence, expected a string at line 1 column 6");
}

TEST(Session, DebugFormHidesTokensAndCloneIsIndependent) {
  session::Session s{SecretString("r"), SecretString(""), SecretString("p"), "sid-1", session::TokenType::Access};
  EXPECT_EQ(s.debug(),
            "Session { refresh_token: \"SecretString\", access_token: \"SecretString\", platform_token: "
            "\"SecretString\", session_id: \"sid-1\", token_type: Access }");
  auto c = s.clone();
  s.access_token = SecretString("new");
  EXPECT_EQ(c.access_token.expose(), "");
  EXPECT_EQ(c.session_id, "sid-1");
}

TEST(Session, TokenHeadersAndUrls) {
  session::Session s{SecretString("r"), SecretString("a"), SecretString("p"), "sid", session::TokenType::Access};
  struct Row {
    session::TokenType type;
    std::string_view header;
    std::string_view value;
  };
  for (auto [type, header, value] : {Row{session::TokenType::Access, "X-Kzt-Accesstoken-Jwt", "a"},
                                     Row{session::TokenType::Refresh, "X-Kzt-Refreshtoken-Jwt", "r"},
                                     Row{session::TokenType::Platform, "X-Kzt-Platform-Jwt", "p"}}) {
    auto h = session::token_header(s, type);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->name, header);
    EXPECT_EQ(h->value->expose(), value);
  }
  EXPECT_FALSE(session::token_header(s, session::TokenType::None).has_value());
  EXPECT_EQ(session::refresh_url("cs.example", "sid-1"), "https://cs.example/control/v1/sessions/sid-1/refresh");
  EXPECT_EQ(session::end_url("cs.example", "sid-1", 0, 0, 0),
            "https://cs.example/control/v1/sessions/sid-1/end?sessionType=0&parentResourceID=0&resourceID=0");
  EXPECT_EQ(session::end_url("h", "s", 255, 4294967295u, 7),
            "https://h/control/v1/sessions/s/end?sessionType=255&parentResourceID=4294967295&resourceID=7");
  // An id cannot reach into the path or the query.
  EXPECT_EQ(session::refresh_url("h", "../x?y#z"), "https://h/control/v1/sessions/..%2Fx%3Fy%23z/refresh");
}

TEST(APIError, DisplayAndVerdict) {
  auto d = apierror::APIError::read_json(R"({"message":"a \"b\"\n","code":"QuennarData-1014","retryable":true})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().display(),
            "APIError { code: \"QuennarData-1014\", message: \"a \\\"b\\\"\\n\", retryable: Some(true) }");
  EXPECT_TRUE(d.value().is_retryable());
  auto none = apierror::APIError::read_msgpack(hx("82a4636f6465a143a76d657373616765a14d"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().is_retryable());
  EXPECT_EQ(none.value().debug(), "APIError { code: \"C\", message: \"M\", retryable: None }");
  auto f = apierror::APIError::read_json(R"(["C","M",false])");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value().retryable, false);
}

}  // namespace
}  // namespace qnspec
