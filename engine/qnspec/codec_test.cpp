// Fixture table of bodies -> record (by its debug form) or the exact error text, for both
// codecs, and golden writer encodings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qnspec/apierror.h"
#include "qnspec/record_codec.h"
#include "qnspec/session.h"
#include "qnspec/test_support.h"

namespace qnspec {
namespace {

using testing::hx;
using testing::to_hex;

// A record with numeric kinds and a defaulted tail.
struct Nums {
  std::uint32_t a = 0;
  std::int64_t b = 0;
  float c = 0;
  std::uint32_t d = 0;
  std::uint32_t e = 0;
  static constexpr auto wire() {
    using namespace wire;
    return record("Nums", required<&Nums::a>("a", "a"), required<&Nums::b>("b", "b"),
                  required<&Nums::c>("c", "c"),
                  defaulted<&Nums::d>("d", "d", +[](std::uint32_t& v) { v = 200; }),
                  defaulted<&Nums::e>("e", "e", +[](std::uint32_t& v) { v = 100; }));
  }
};

enum class Rec { Api, Refresh, End, Nums };
enum class Codec { Mp, Json };

template <class R>
std::string outcome(Codec codec, const std::string& body) {
  auto d = codec == Codec::Mp ? wire::read_msgpack<R>(body) : wire::read_json<R>(body);
  return d.ok() ? "ok " + wire::debug_string(d.value()) : d.error().message;
}

std::string outcome(Rec rec, Codec codec, const std::string& body) {
  switch (rec) {
    case Rec::Api: return outcome<apierror::APIError>(codec, body);
    case Rec::Refresh: return outcome<session::RefreshTokenRsp>(codec, body);
    case Rec::End: return outcome<session::EndSessionRsp>(codec, body);
    default: return outcome<Nums>(codec, body);
  }
}

struct Row {
  const char* name;
  Rec rec;
  Codec codec;
  std::string body;
  std::string expected;
};

const std::string kApiOk = "ok APIError { code: \"C\", message: \"M\", retryable: None }";
const std::string kApiTrue = "ok APIError { code: \"C\", message: \"M\", retryable: Some(true) }";
const std::string kRefreshOk =
    "ok RefreshTokenRsp { access_token: \"SecretString\", expires_at: -5, refresh_token: \"SecretString\", "
    "refresh_after: 9 }";

// Nums map with `a` given as the raw bytes `a`.
std::string nums_a(const std::string& a) { return hx("83 a161") + a + hx("a162 01 a163 01"); }
std::string nums_ok(const std::string& a) { return "ok Nums { a: " + a + ", b: 1, c: 1.0, d: 200, e: 100 }"; }

std::string mp_nested_unknown(int arrays) {
  std::string body = hx("83 a4636f6465 a143 a17a");
  for (int k = 0; k < arrays - 1; ++k) body += '\x91';
  body += '\x90';
  return body + hx("a76d657373616765 a14d");
}

std::string json_nested_unknown(int arrays) {
  return "{\"z\":" + std::string(static_cast<std::size_t>(arrays), '[') +
         std::string(static_cast<std::size_t>(arrays), ']') + ",\"code\":\"C\",\"message\":\"M\"}";
}

std::vector<Row> rows() {
  const auto M = Codec::Mp;
  const auto J = Codec::Json;
  return {
      // Map, position-key and bin-key forms.
      {"map", Rec::Api, M, hx("82a4636f6465a143a76d657373616765a14d"), kApiOk},
      {"map retryable nil", Rec::Api, M, hx("83a4636f6465a143a76d657373616765a14da9726574727961626c65c0"), kApiOk},
      {"map retryable true", Rec::Api, M, hx("83a4636f6465a143a76d657373616765a14da9726574727961626c65c3"), kApiTrue},
      {"position keys", Rec::Api, M, hx("8300a14301a14d02c3"), kApiTrue},
      {"bin keys", Rec::Api, M, hx("82c404636f6465a143c4076d657373616765a14d"), kApiOk},
      {"position past last skipped", Rec::Api, M, hx("8300a14301a14d0781a178920102"), kApiOk},
      {"uint16 position key", Rec::Api, M, hx("82cd0000a143cf0000000000000001a14d"), kApiOk},
      {"keys in any order", Rec::Api, M, hx("82a76d657373616765a14da4636f6465a143"), kApiOk},
      {"unknown keys of every kind", Rec::Api, M,
       hx("87a4636f6465a143a27a31c0a27a32cb3ff8000000000000a27a33c401ffa27a349181a161920180a76d657373616765a14da27a35f9"),
       kApiOk},
      {"unknown ext value", Rec::Api, M, hx("83a4636f6465a143a17ad40107a76d657373616765a14d"), kApiOk},
      {"code as bin text", Rec::Api, M, hx("82a4636f6465c40143a76d657373616765a14d"), kApiOk},
      // Missing, duplicate and wrong keys.
      {"only Code spelled otherwise", Rec::Api, M, hx("82a4436f6465a143a76d657373616765a14d"), "missing field `code`"},
      {"empty map", Rec::Api, M, hx("80"), "missing field `code`"},
      {"message missing", Rec::Api, M, hx("81a4636f6465a143"), "missing field `message`"},
      {"duplicate equal values", Rec::Api, M, hx("83a4636f6465a143a4636f6465a143a76d657373616765a14d"),
       "duplicate field `code`"},
      {"duplicate by position", Rec::Api, M, hx("83a4636f6465a14300a143a76d657373616765a14d"), "duplicate field `code`"},
      {"nil key", Rec::Api, M, hx("81c0a143"), "invalid type: unit value, expected field identifier"},
      {"negative fixint key", Rec::Api, M, hx("81ffa143"), "invalid type: integer `-1`, expected field identifier"},
      {"int8 key", Rec::Api, M, hx("81d005a143"), "invalid type: integer `5`, expected field identifier"},
      {"bool key", Rec::Api, M, hx("81c3a143"), "invalid type: boolean `true`, expected field identifier"},
      {"array key", Rec::Api, M, hx("8190a143"), "invalid type: sequence, expected field identifier"},
      // Field kinds.
      {"retryable 1", Rec::Api, M, hx("83a4636f6465a143a76d657373616765a14da9726574727961626c6501"),
       "invalid type: integer `1`, expected a boolean"},
      {"numeric code", Rec::Api, M, hx("82a4636f646505a76d657373616765a14d"),
       "invalid type: integer `5`, expected a string"},
      {"nil code", Rec::Api, M, hx("82a4636f6465c0a76d657373616765a14d"),
       "invalid type: unit value, expected a string"},
      {"code not utf8", Rec::Api, M, hx("82a4636f6465a241ffa76d657373616765a14d"),
       "string found to be invalid utf8: Utf8Error { valid_up_to: 1, error_len: Some(1) }"},
      {"code bin not utf8", Rec::Api, M, hx("82a4636f6465c401ffa76d657373616765a14d"),
       "invalid value: byte array, expected a string"},
      {"token as number", Rec::Refresh, M,
       hx("84ae616363657373546f6b656e4a575405a965787069726573417401af72656672657368546f6b656e4a5754a172ac7265667265"
          "7368416674657209"),
       "invalid type: integer `5`, expected a string"},
      {"i64 above max", Rec::Refresh, M,
       hx("84ae616363657373546f6b656e4a5754a161a9657870697265734174cf8000000000000000af72656672657368546f6b656e4a57"
          "54a172ac72656672657368416674657209"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"refresh map", Rec::Refresh, M,
       hx("84ae616363657373546f6b656e4a5754a161a9657870697265734174fbaf72656672657368546f6b656e4a5754a172ac726566726573"
          "68416674657209"),
       kRefreshOk},
      {"refresh dup", Rec::Refresh, M, hx("82a965787069726573417401a965787069726573417401"),
       "duplicate field `expiresAt`"},
      // Arrays short, exact, long; bin as record.
      {"array exact", Rec::Api, M, hx("93a143a14dc3"), kApiTrue},
      {"array short", Rec::Api, M, hx("92a143a14d"), "invalid length 2, expected struct APIError with 3 elements"},
      {"array long", Rec::Api, M, hx("94a143a14dc001"), "array had incorrect length, expected 3"},
      {"refresh array", Rec::Refresh, M, hx("94a161fba17209"), kRefreshOk},
      {"refresh array 3", Rec::Refresh, M, hx("93a161fba172"),
       "invalid length 3, expected struct RefreshTokenRsp with 4 elements"},
      {"refresh array 5", Rec::Refresh, M, hx("95a161fba1720900"), "array had incorrect length, expected 4"},
      {"bin as record", Rec::Api, M, hx("c403010203"), "invalid type: integer `1`, expected a string"},
      {"empty bin", Rec::Api, M, hx("c400"), "invalid length 0, expected struct APIError with 3 elements"},
      {"bin numeric record", Rec::Nums, M, hx("c403 07 ff 02"), "ok Nums { a: 7, b: 255, c: 2.0, d: 200, e: 100 }"},
      {"bin extra bytes ignored", Rec::Nums, M, hx("c406 01 02 03 04 05 06"),
       "ok Nums { a: 1, b: 2, c: 3.0, d: 4, e: 5 }"},
      {"bin short", Rec::Nums, M, hx("c402 01 02"), "invalid length 2, expected struct Nums with 5 elements"},
      {"array defaulted tail", Rec::Nums, M, hx("93 01 02 03"), "ok Nums { a: 1, b: 2, c: 3.0, d: 200, e: 100 }"},
      {"array one default given", Rec::Nums, M, hx("94 01 02 03 04"), "ok Nums { a: 1, b: 2, c: 3.0, d: 4, e: 100 }"},
      // Values that are not records.
      {"str", Rec::Api, M, hx("a178"), "invalid type: string \"x\", expected struct APIError"},
      {"nil", Rec::Api, M, hx("c0"), "invalid type: unit value, expected struct APIError"},
      {"ext", Rec::Api, M, hx("d40107"), "invalid type: newtype struct, expected struct APIError"},
      {"reserved marker", Rec::Api, M, hx("c1"), "wrong msgpack marker Reserved"},
      // Integer range edges.
      {"u32 max", Rec::Nums, M, nums_a(hx("ceffffffff")), nums_ok("4294967295")},
      {"u32 from uint64 2^32", Rec::Nums, M, nums_a(hx("cf0000000100000000")),
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 from int8 -1", Rec::Nums, M, nums_a(hx("d0ff")), "invalid value: integer `-1`, expected u32"},
      {"u32 from int64 7", Rec::Nums, M, nums_a(hx("d30000000000000007")), nums_ok("7")},
      {"u32 from str", Rec::Nums, M, nums_a(hx("a178")), "wrong msgpack marker FixStr(1)"},
      {"u32 from map", Rec::Nums, M, nums_a(hx("de0000")), "wrong msgpack marker Map16"},
      {"u32 from nil", Rec::Nums, M, nums_a(hx("c0")), "invalid type: unit value, expected u32"},
      {"u32 from float", Rec::Nums, M, nums_a(hx("cb3ff8000000000000")),
       "invalid type: floating point `1.5`, expected u32"},
      {"i64 min", Rec::Nums, M, hx("93 00 d38000000000000000 00"),
       "ok Nums { a: 0, b: -9223372036854775808, c: 0.0, d: 200, e: 100 }"},
      {"f32 from f64", Rec::Nums, M, hx("93 00 00 cb3fe0000000000000"), "ok Nums { a: 0, b: 0, c: 0.5, d: 200, e: 100 }"},
      // Truncated input and oversized lengths.
      {"empty body", Rec::Api, M, "", "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside str", Rec::Api, M, hx("81a4636f6465d9054142"), "IO error while reading data: failed to fill whole buffer"},
      {"cut inside length", Rec::Api, M, hx("81a4636f6465da00"), "IO error while reading data: failed to fill whole buffer"},
      {"cut after key", Rec::Api, M, hx("81a4636f6465"), "IO error while reading marker: failed to fill whole buffer"},
      {"str32 longer than input", Rec::Api, M, hx("81a4636f6465dbffffffff41"),
       "IO error while reading data: failed to fill whole buffer"},
      {"array32 longer than input", Rec::Api, M, hx("81a17addffffffff01"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"map32 record longer than input", Rec::Api, M, hx("dfffffffff"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"bytes after record ignored", Rec::Api, M, hx("82a4636f6465a143a76d657373616765a14d c1 ff ff"), kApiOk},
      // Nesting budget: the record is one level.
      {"depth 1023", Rec::Api, M, mp_nested_unknown(1022), kApiOk},
      {"depth 1024", Rec::Api, M, mp_nested_unknown(1023), "depth limit exceeded"},
      // EndSessionRsp: any map, an empty array.
      {"end empty map", Rec::End, M, hx("80"), "ok EndSessionRsp"},
      {"end any map", Rec::End, M, hx("82a161c0a16291c3"), "ok EndSessionRsp"},
      {"end empty array", Rec::End, M, hx("90"), "ok EndSessionRsp"},
      {"end array 1", Rec::End, M, hx("9101"), "array had incorrect length, expected 0"},
      {"end str", Rec::End, M, hx("a178"), "invalid type: string \"x\", expected struct EndSessionRsp"},

      // JSON.
      {"json object", Rec::Api, J, R"({"code":"C","message":"M"})", kApiOk},
      {"json whitespace", Rec::Api, J, " {\n \"message\" : \"M\",\t\"code\":\"C\" } \r\n", kApiOk},
      {"json retryable null", Rec::Api, J, R"({"code":"C","message":"M","retryable":null})", kApiOk},
      {"json retryable 1", Rec::Api, J, R"({"code":"C","message":"M","retryable":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 40"},
      {"json numeric code", Rec::Api, J, R"({"code":5,"message":"M"})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"json unknown nested", Rec::Api, J, R"({"x":{"y":[1,{"z":null}],"w":"\u00e9"},"code":"C","message":"M"})", kApiOk},
      {"json escaped key", Rec::Api, J, R"({"co\u0064e":"C","message":"M"})", kApiOk},
      {"json duplicate", Rec::Api, J, R"({"code":"C","code":"C","message":"M"})",
       "duplicate field `code` at line 1 column 19"},
      {"json empty object", Rec::Api, J, "{}", "missing field `code` at line 1 column 2"},
      {"json array exact", Rec::Api, J, R"(["C","M",true])", kApiTrue},
      {"json array short", Rec::Api, J, R"(["C","M"])",
       "invalid length 2, expected struct APIError with 3 elements at line 1 column 9"},
      {"json array long", Rec::Api, J, R"(["C","M",null,1])", "trailing characters at line 1 column 15"},
      {"json array trailing comma", Rec::Api, J, R"(["C","M",null,])", "trailing comma at line 1 column 15"},
      {"json trailing characters", Rec::Api, J, R"({"code":"C","message":"M"} x)",
       "trailing characters at line 1 column 28"},
      {"json key not a string", Rec::Api, J, "{1:2}", "key must be a string at line 1 column 2"},
      {"json string", Rec::Api, J, R"("x")", "invalid type: string \"x\", expected struct APIError at line 1 column 3"},
      {"json null", Rec::Api, J, "null", "invalid type: null, expected struct APIError at line 1 column 4"},
      {"json empty", Rec::Api, J, "", "EOF while parsing a value at line 1 column 0"},
      {"json cut object", Rec::Api, J, R"({"code":"C")", "EOF while parsing an object at line 1 column 11"},
      {"json position on line 2", Rec::Api, J, "{\"code\":\"C\",\n\"message\":7}",
       "invalid type: integer `7`, expected a string at line 2 column 12"},
      {"json refresh", Rec::Refresh, J,
       R"({"accessTokenJWT":"a","expiresAt":-5,"refreshTokenJWT":"r","refreshAfter":9})", kRefreshOk},
      {"json i64 above max", Rec::Refresh, J,
       R"({"accessTokenJWT":"a","expiresAt":9223372036854775808,"refreshTokenJWT":"r","refreshAfter":9})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 54"},
      {"json u32 7.0", Rec::Nums, J, R"({"a":7.0,"b":1,"c":1})", "invalid type: floating point `7.0`, expected u32 at line 1 column 9"},
      {"json u32 2^32", Rec::Nums, J, R"({"a":4294967296,"b":1,"c":1})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {"json u32 -1", Rec::Nums, J, R"({"a":-1,"b":1,"c":1})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {"json u32 string", Rec::Nums, J, R"({"a":"7","b":1,"c":1})",
       "invalid type: string \"7\", expected u32 at line 1 column 9"},
      {"json f32 from int", Rec::Nums, J, R"({"a":1,"b":1,"c":2})", "ok Nums { a: 1, b: 1, c: 2.0, d: 200, e: 100 }"},
      {"json defaulted tail", Rec::Nums, J, "[1,2,0.25]", "ok Nums { a: 1, b: 2, c: 0.25, d: 200, e: 100 }"},
      {"json depth 127", Rec::Api, J, json_nested_unknown(126), kApiOk},
      {"json depth 128", Rec::Api, J, json_nested_unknown(127), "recursion limit exceeded at line 1 column 132"},
      {"json end empty array", Rec::End, J, "[]", "ok EndSessionRsp"},
      {"json end object", Rec::End, J, R"({"a":[1,2],"b":{}})", "ok EndSessionRsp"},
      {"json end array 1", Rec::End, J, "[1]", "trailing characters at line 1 column 2"},
      {"json end string", Rec::End, J, R"("x")",
       "invalid type: string \"x\", expected struct EndSessionRsp at line 1 column 3"},
      {"json invalid utf8", Rec::Api, J, "{\"code\":\"\xff\",\"message\":\"M\"}",
       "invalid unicode code point at line 1 column 10"},
      {"json control char", Rec::Api, J, "{\"code\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
  };
}

TEST(RecordFixtures, BodyToRecordOrExactError) {
  for (const auto& row : rows()) {
    EXPECT_EQ(outcome(row.rec, row.codec, row.body), row.expected) << row.name;
  }
}

// nlohmann encodes independently of our writer: what it writes, we read.
TEST(RecordFixtures, ReadsAnIndependentEncoder) {
  const nlohmann::json j = {{"accessTokenJWT", "tok-a"},
                            {"expiresAt", -1700000000},
                            {"extra", {{"deep", {1, 2, {{"x", nullptr}}}}}},
                            {"refreshTokenJWT", std::string(300, 'r')},
                            {"refreshAfter", 4294967296LL}};
  const auto mp = nlohmann::json::to_msgpack(j);
  const std::string bytes(mp.begin(), mp.end());
  for (const auto& body : {bytes, j.dump(), j.dump(2)}) {
    auto d = body == bytes ? session::RefreshTokenRsp::read_msgpack(body) : session::RefreshTokenRsp::read_json(body);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d.value().access_token.expose(), "tok-a");
    EXPECT_EQ(d.value().expires_at, -1700000000);
    EXPECT_EQ(d.value().refresh_token.expose(), std::string(300, 'r'));
    EXPECT_EQ(d.value().refresh_after, 4294967296LL);
  }
}

TEST(MpWriter, SmallestEncodings) {
  struct Case {
    std::uint64_t u;
    const char* hex;
  };
  for (auto [u, hex] : {Case{0, "00"}, Case{127, "7f"}, Case{128, "cc80"}, Case{255, "ccff"}, Case{256, "cd0100"},
                        Case{65535, "cdffff"}, Case{65536, "ce00010000"}, Case{4294967295u, "ceffffffff"},
                        Case{4294967296u, "cf0000000100000000"}}) {
    MpWriter w;
    w.uint(u);
    EXPECT_EQ(to_hex(w.bytes()), hex) << u;
  }
  struct SCase {
    std::int64_t v;
    const char* hex;
  };
  for (auto [v, hex] : {SCase{5, "05"}, SCase{-1, "ff"}, SCase{-32, "e0"}, SCase{-33, "d0df"}, SCase{-128, "d080"},
                        SCase{-129, "d1ff7f"}, SCase{-32768, "d18000"}, SCase{-32769, "d2ffff7fff"},
                        SCase{INT32_MIN, "d280000000"}, SCase{INT64_C(-2147483649), "d3ffffffff7fffffff"},
                        SCase{300, "cd012c"}}) {
    MpWriter w;
    w.sint(v);
    EXPECT_EQ(to_hex(w.bytes()), hex) << v;
  }
}

TEST(MpWriter, HeaderAndStringBoundaries) {
  auto str_head = [](std::size_t n) {
    MpWriter w;
    w.str(std::string(n, 'x'));
    return to_hex(w.bytes().substr(0, w.bytes().size() - n));
  };
  EXPECT_EQ(str_head(0), "a0");
  EXPECT_EQ(str_head(31), "bf");
  EXPECT_EQ(str_head(32), "d920");
  EXPECT_EQ(str_head(255), "d9ff");
  EXPECT_EQ(str_head(256), "da0100");
  EXPECT_EQ(str_head(65536), "db00010000");
  auto head = [](auto fn) {
    MpWriter w;
    fn(w);
    return to_hex(w.bytes());
  };
  EXPECT_EQ(head([](MpWriter& w) { w.map_header(15); }), "8f");
  EXPECT_EQ(head([](MpWriter& w) { w.map_header(16); }), "de0010");
  EXPECT_EQ(head([](MpWriter& w) { w.map_header(65536); }), "df00010000");
  EXPECT_EQ(head([](MpWriter& w) { w.array_header(15); }), "9f");
  EXPECT_EQ(head([](MpWriter& w) { w.array_header(16); }), "dc0010");
  EXPECT_EQ(head([](MpWriter& w) { w.bin(""); }), "c400");
  EXPECT_EQ(head([](MpWriter& w) { w.bin(std::string(256, 'b')); }).substr(0, 6), "c50100");
  EXPECT_EQ(head([](MpWriter& w) { w.f32(2.0f); }), "ca40000000");
  EXPECT_EQ(head([](MpWriter& w) { w.nil(); }), "c0");
  EXPECT_EQ(head([](MpWriter& w) { w.boolean(true); }), "c3");
}

TEST(JsonWriter, CompactWithStandardEscapes) {
  JsonWriter w;
  w.begin_object();
  w.key("s");
  w.str("q\"b\\n\n\x01\x7f\xc3\xa9");
  w.key("a");
  w.begin_array();
  w.uint(1);
  w.sint(-2);
  w.f32(2.0f);
  w.f32(0.1f);
  w.null();
  w.boolean(false);
  w.end_array();
  w.key("o");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(), "{\"s\":\"q\\\"b\\\\n\\n\\u0001\x7f\xc3\xa9\",\"a\":[1,-2,2.0,0.1,null,false],\"o\":{}}");
}

TEST(SessionBodies, GoldenEncodings) {
  MpWriter mp;
  session::RefreshTokenReq{"t1"}.serialize(mp);
  EXPECT_EQ(to_hex(mp.bytes()), "81a874656e616e744944a27431");
  JsonWriter js;
  session::RefreshTokenReq{"t1"}.serialize(js);
  EXPECT_EQ(js.text(), R"({"tenantID":"t1"})");

  struct Case {
    std::int8_t state;
    const char* json;
  };
  for (auto [state, json] : {Case{0, R"({"state":0})"}, Case{-1, R"({"state":-1})"}, Case{-100, R"({"state":-100})"},
                             Case{127, R"({"state":127})"}}) {
    JsonWriter j;
    session::EndSessionReq{state}.serialize(j);
    EXPECT_EQ(j.text(), json);
  }
  MpWriter w0;
  session::EndSessionReq{0}.serialize(w0);
  EXPECT_EQ(to_hex(w0.bytes()), "81a57374617465" "00");
  MpWriter w;
  session::EndSessionReq{-1}.serialize(w);
  EXPECT_EQ(to_hex(w.bytes()), "81a57374617465ff");
  MpWriter w2;
  session::EndSessionReq{-100}.serialize(w2);
  EXPECT_EQ(to_hex(w2.bytes()), "81a57374617465d09c");
  MpWriter positional(false);
  session::EndSessionReq{-1}.serialize(positional);
  EXPECT_EQ(to_hex(positional.bytes()), "91ff");
}

}  // namespace
}  // namespace qnspec
