#include "kit/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using kit::json::Decode;
using kit::json::Marshal;
using kit::json::Unmarshal;

struct Inner {
  std::string Name;
  int32_t N = 0;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Inner, Name).Json("name"), KIT_FIELD(Inner, N).Json("n").OmitEmpty());
  }
};

struct Rec {
  std::string Addr;
  uint32_t Cset = 0;
  int8_t Small = 0;
  bool Flag = false;
  double Ratio = 0;
  kit::Slice<std::string> List;
  std::map<std::string, int64_t> Counts;
  kit::Bytes Blob;
  std::optional<Inner> Sub;
  kit::json::Raw Metrics;
  std::string Hidden;
  static constexpr const char* kKitName = "Rec";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Rec, Addr).Json("addr"), KIT_FIELD(Rec, Cset).Json("csetId"),
                       KIT_FIELD(Rec, Small).Json("small").OmitEmpty(), KIT_FIELD(Rec, Flag).Json("flag"),
                       KIT_FIELD(Rec, Ratio).Json("ratio").OmitEmpty(), KIT_FIELD(Rec, List).Json("list"),
                       KIT_FIELD(Rec, Counts).Json("counts"), KIT_FIELD(Rec, Blob).Json("blob").OmitEmpty(),
                       KIT_FIELD(Rec, Sub).Json("sub").OmitEmpty(),
                       KIT_FIELD(Rec, Metrics).Json("metrics").OmitEmpty(), KIT_FIELD(Rec, Hidden).NoJson());
  }
};

TEST(JsonDecode, NumberOutsideFieldWidthRefusesBody) {
  Rec r;
  kit::Error e = Decode(R"({"csetId":4294967296,"addr":"h"})", r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "json: cannot unmarshal number 4294967296 into field Rec.csetId of type uint32");
  // Fields after the bad value are still read, as the original reader does.
  EXPECT_EQ(r.Addr, "h");

  Rec ok;
  EXPECT_FALSE(Decode(R"({"csetId":4294967295})", ok));
  EXPECT_EQ(ok.Cset, 4294967295u);
}

TEST(JsonDecode, TypeErrorsTable) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"small":128})", "json: cannot unmarshal number 128 into field Rec.small of type int8"},
      {R"({"small":-129})", "json: cannot unmarshal number -129 into field Rec.small of type int8"},
      {R"({"csetId":-1})", "json: cannot unmarshal number -1 into field Rec.csetId of type uint32"},
      {R"({"csetId":1.5})", "json: cannot unmarshal number 1.5 into field Rec.csetId of type uint32"},
      {R"({"csetId":"7"})", "json: cannot unmarshal string into field Rec.csetId of type uint32"},
      {R"({"addr":7})", "json: cannot unmarshal number 7 into field Rec.addr of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Rec.flag of type bool"},
      {R"({"list":{}})", "json: cannot unmarshal object into field Rec.list of type list"},
      {R"({"sub":{"n":"x"}})", "json: cannot unmarshal string into field object.n of type int32"},
      {R"({"blob":"!!"})", "illegal base64 data at input byte 0"},
      {R"([1])", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& c : cases) {
    Rec r;
    kit::Error e = Decode(c.body, r);
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e.Text(), c.want) << c.body;
  }
}

TEST(JsonDecode, SyntaxErrorsFillNothing) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"addr":"h","csetId":})", "invalid character '}' looking for beginning of value"},
      {R"({"addr":"h")", "unexpected end of JSON input"},
      {R"({"addr" "h"})", "invalid character '\"' after object key"},
      {R"({"addr":"h" "x":1})", "invalid character '\"' after object key:value pair"},
      {R"([1 2])", "invalid character '2' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {"01", "invalid character '1' after top-level value"},
  };
  for (const auto& c : cases) {
    Rec r;
    kit::Error e = Unmarshal(c.body, r);
    ASSERT_TRUE(e) << c.body;
    EXPECT_EQ(e.Text(), c.want) << c.body;
    EXPECT_EQ(r.Addr, "") << c.body;
  }
}

TEST(JsonDecode, KeysCaseInsensitiveUnknownIgnoredFirstValueOnly) {
  Rec r;
  ASSERT_FALSE(Decode(R"({"ADDR":"a","CsetID":3,"unknown":{"x":[1,2]},"FLAG":true} {"addr":"second"})", r));
  EXPECT_EQ(r.Addr, "a");
  EXPECT_EQ(r.Cset, 3u);
  EXPECT_TRUE(r.Flag);
  // Both spellings name the same field; the later one wins.
  Rec r2;
  ASSERT_FALSE(Decode(R"({"addr":"exact","ADDR":"folded"})", r2));
  EXPECT_EQ(r2.Addr, "folded");
  // Unmarshal refuses trailing values; Decode ignores them.
  Rec r3;
  EXPECT_TRUE(Unmarshal(R"({"addr":"a"} {})", r3));
  EXPECT_FALSE(Decode(R"({"addr":"a"} {})", r3));
}

TEST(JsonDecode, NullsAndMissingKeys) {
  Rec r;
  r.Addr = "keep";
  r.Cset = 9;
  r.List = {"x"};
  ASSERT_FALSE(Decode(R"({"addr":null,"list":null})", r));
  EXPECT_EQ(r.Addr, "keep");  // null leaves a scalar unchanged
  EXPECT_EQ(r.Cset, 9u);      // a missing key too
  EXPECT_TRUE(r.List.IsNil());
  ASSERT_FALSE(Decode(R"({"list":[]})", r));
  EXPECT_FALSE(r.List.IsNil());
  EXPECT_TRUE(r.List.empty());
}

TEST(JsonDecode, RawFieldKeptAsText) {
  Rec r;
  ASSERT_FALSE(Decode(R"({"metrics": {"b": [1, 2.50], "a":"<"} })", r));
  EXPECT_EQ(r.Metrics.text, R"({"b": [1, 2.50], "a":"<"})");
}

TEST(JsonDecode, StringsEscapesAndBadUtf8) {
  kit::json::Value v;
  ASSERT_FALSE(Decode(R"(["\u00e9\ud83d\ude00\n\/", "\ud800x", "a\u0000b"])", v));
  EXPECT_EQ(v.AsArray()[0].AsString(), "\xc3\xa9\xf0\x9f\x98\x80\n/");
  EXPECT_EQ(v.AsArray()[1].AsString(), "\xef\xbf\xbdx");  // lone surrogate becomes U+FFFD
  EXPECT_EQ(v.AsArray()[2].AsString(), std::string("a\0b", 3));
  ASSERT_FALSE(Decode("\"\xff\"", v));
  EXPECT_EQ(v.AsString(), "\xef\xbf\xbd");
}

TEST(JsonDecode, DepthLimit) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  kit::json::Value v;
  kit::Error e = Decode(deep, v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "exceeded max depth");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_FALSE(Decode(ok, v));
}

TEST(JsonEncode, RecordGolden) {
  Rec r;
  r.Addr = "a<b>&c";
  r.Cset = 7;
  r.Counts = {{"z", 1}, {"a", 2}};
  auto out = Marshal(r);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"addr":"a\u003cb\u003e\u0026c","csetId":7,"flag":false,"list":null,"counts":{"a":2,"z":1}})");
  r.List = kit::Slice<std::string>::Empty();
  r.Small = -3;
  r.Blob = kit::Bytes(std::string("\x00\xff", 2));
  r.Sub = Inner{"s", 0};
  r.Metrics.text = R"({"k":1})";
  out = Marshal(r);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"addr":"a\u003cb\u003e\u0026c","csetId":7,"small":-3,"flag":false,"list":[],"counts":{"a":2,"z":1},)"
            R"("blob":"AP8=","sub":{"name":"s"},"metrics":{"k":1}})");
  // An independent reader sees the same document.
  auto parsed = nlohmann::json::parse(*out);
  EXPECT_EQ(parsed["addr"], "a<b>&c");
  EXPECT_EQ(parsed["counts"]["z"], 1);
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff" "a", R"("\ufffda")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto out = Marshal(c.in);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.want);
  }
}

TEST(JsonEncode, Floats) {
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {1.0, 64, "1"},         {3.14, 64, "3.14"},   {1e21, 64, "1e+21"}, {1e20, 64, "100000000000000000000"},
      {1e-7, 64, "1e-7"},     {0.000001, 64, "0.000001"}, {-2.5e-10, 64, "-2.5e-10"}, {0.1, 32, "0.1"},
      {0, 64, "0"},
  };
  for (const auto& c : cases) {
    kit::json::Writer w;
    w.Float(c.v, c.bits);
    EXPECT_EQ(w.out(), c.want);
  }
  EXPECT_FALSE(Marshal(std::nan("")).ok());
}

TEST(JsonValue, RoundTripAgainstIndependentEncoder) {
  nlohmann::json doc = {{"b", {1, -2, 3.5, true, nullptr}}, {"a", "x<y"}, {"c", {{"z", "é"}, {"y", {}}}}};
  kit::json::Value v;
  ASSERT_FALSE(Unmarshal(doc.dump(), v));
  EXPECT_EQ(v["a"].AsString(), "x<y");
  EXPECT_EQ(*v["b"].AsArray()[1].AsInt(), -2);
  auto out = Marshal(v);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(nlohmann::json::parse(*out), doc);
  EXPECT_NE(out->find("\\u003c"), std::string::npos);
}

}  // namespace

#include "kit/base64.h"

namespace {

TEST(Base64, StrictStandardAlphabet) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
    const char* err;
  } cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm9v\r\nYmFy", "foobar", nullptr},
      {"Zg", nullptr, "illegal base64 data at input byte 1"},
      {"Zg=", nullptr, "illegal base64 data at input byte 2"},
      {"Z===", nullptr, "illegal base64 data at input byte 3"},
      {"Zm9v-A==", nullptr, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto r = kit::Base64Decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.out);
      EXPECT_EQ(kit::Base64Encode(*r), std::string(c.in).find('\r') == std::string::npos ? c.in : "Zm9vYmFy");
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

}  // namespace
