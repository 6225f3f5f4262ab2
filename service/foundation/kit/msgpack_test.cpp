#include "kit/msgpack.h"

#include <gtest/gtest.h>
#include "svctest/hex.h"

namespace {

std::string Hex(std::string_view s) { return svctest::SpacedHex(s); }

std::string Unhex(std::string_view h) {
  std::string out;
  int acc = -1;
  for (char c : h) {
    if (c == ' ') continue;
    int v = (c >= 'a') ? c - 'a' + 10 : c - '0';
    if (acc < 0) acc = v;
    else { out += static_cast<char>(acc * 16 + v); acc = -1; }
  }
  return out;
}

struct Frn {
  int64_t LowIno = 0;
  int64_t HighIno = 0;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Frn, LowIno).Mp("a"), KIT_FIELD(Frn, HighIno).Mp("b"));
  }
};

struct Mixed {
  std::string S;
  kit::Slice<std::string> L;
  kit::Bytes B;
  uint16_t U = 0;
  int64_t Word = 0;
  bool Z = false;
  std::map<std::string, uint8_t> M;
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Mixed, S).Mp("s"), KIT_FIELD(Mixed, L).Mp("l"), KIT_FIELD(Mixed, B).Mp("b"),
                       KIT_FIELD(Mixed, U).Mp("u").MpOmitEmpty(), KIT_FIELD(Mixed, Word).Mp("w").MpCompact(),
                       KIT_FIELD(Mixed, Z).Mp("z").NoMp(), KIT_FIELD(Mixed, M).Mp("m"));
  }
};

TEST(MsgpackEncode, FixedWidthRecordGolden) {
  auto out = kit::mp::Marshal(Frn{1, 2});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Hex(*out), "82 a1 61 d3 00 00 00 00 00 00 00 01 a1 62 d3 00 00 00 00 00 00 00 02");
}

TEST(MsgpackEncode, IntegerWidths) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {*kit::mp::Marshal(int8_t{1}), "d0 01"},
      {*kit::mp::Marshal(int16_t{-2}), "d1 ff fe"},
      {*kit::mp::Marshal(int32_t{1}), "d2 00 00 00 01"},
      {*kit::mp::Marshal(int64_t{0}), "d3 00 00 00 00 00 00 00 00"},
      {*kit::mp::Marshal(uint8_t{5}), "cc 05"},
      {*kit::mp::Marshal(uint16_t{5}), "cd 00 05"},
      {*kit::mp::Marshal(uint32_t{5}), "ce 00 00 00 05"},
      {*kit::mp::Marshal(uint64_t{5}), "cf 00 00 00 00 00 00 00 05"},
      {*kit::mp::Marshal(1.5f), "ca 3f c0 00 00"},
      {*kit::mp::Marshal(1.5), "cb 3f f8 00 00 00 00 00 00"},
      {*kit::mp::Marshal(true), "c3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want);

  struct Compact {
    int64_t v;
    const char* want;
  } compact[] = {{0, "00"},       {127, "7f"},       {128, "cc 80"},          {256, "cd 01 00"},
                 {65536, "ce 00 01 00 00"}, {-1, "ff"}, {-32, "e0"},         {-33, "d0 df"},
                 {-129, "d1 ff 7f"}, {-32769, "d2 ff ff 7f ff"}, {4294967296, "cf 00 00 00 01 00 00 00 00"}};
  for (const auto& c : compact) {
    kit::mp::Writer w;
    w.IntCompact(c.v);
    EXPECT_EQ(Hex(w.out()), c.want) << c.v;
  }
}

TEST(MsgpackEncode, StringAndContainerForms) {
  kit::mp::Writer w;
  w.Str(std::string(31, 'x'));
  EXPECT_EQ(static_cast<uint8_t>(w.out()[0]), 0xbf);
  kit::mp::Writer w2;
  w2.Str(std::string(32, 'x'));
  EXPECT_EQ(Hex(w2.out().substr(0, 2)), "d9 20");
  kit::mp::Writer w3;
  w3.Bin(std::string(256, 'x'));
  EXPECT_EQ(Hex(w3.out().substr(0, 3)), "c5 01 00");
  kit::mp::Writer w4;
  w4.ArrayHeader(16);
  w4.MapHeader(15);
  EXPECT_EQ(Hex(w4.out()), "dc 00 10 8f");
}

TEST(MsgpackEncode, NilAgainstEmpty) {
  Mixed m;
  auto out = kit::mp::Marshal(m);
  ASSERT_TRUE(out.ok());
  // s:"" l:nil b:nil w:0 m:{} ; u omitted when empty; z never written.
  EXPECT_EQ(Hex(*out), "85 a1 73 a0 a1 6c c0 a1 62 c0 a1 77 00 a1 6d 80");
  m.L = kit::Slice<std::string>::Empty();
  m.B = kit::Bytes::Empty();
  m.U = 1;
  out = kit::mp::Marshal(m);
  EXPECT_EQ(Hex(*out), "86 a1 73 a0 a1 6c 90 a1 62 c4 00 a1 75 cd 00 01 a1 77 00 a1 6d 80");
}

TEST(MsgpackDecode, RoundTripAndAnyIntegerWidth) {
  Mixed in;
  in.S = "hello";
  in.L = {"a", "b"};
  in.B = kit::Bytes(std::string("\x00\x01", 2));
  in.U = 700;
  in.Word = -70000;
  in.M = {{"k", 3}};
  Mixed out;
  ASSERT_FALSE(kit::mp::Unmarshal(*kit::mp::Marshal(in), out));
  EXPECT_EQ(out.S, in.S);
  EXPECT_EQ(out.L, in.L);
  EXPECT_EQ(out.B, in.B);
  EXPECT_EQ(out.U, 700);
  EXPECT_EQ(out.Word, -70000);
  EXPECT_EQ(out.M, in.M);

  // An int64 field reads fixint, uint8, int16 and uint64 forms alike.
  for (const char* hex : {"82 a1 61 01 a1 62 02", "82 a1 61 cc 01 a1 62 d1 00 02", "82 a1 61 cf 00 00 00 00 00 00 00 01 a1 62 02"}) {
    Frn f;
    ASSERT_FALSE(kit::mp::Unmarshal(Unhex(hex), f)) << hex;
    EXPECT_EQ(f.LowIno, 1);
    EXPECT_EQ(f.HighIno, 2);
  }
}

TEST(MsgpackDecode, NilUnknownKeysAndAbsentFields) {
  Mixed m;
  m.S = "keep";
  m.U = 9;
  m.L = {"x"};
  // {"l": nil, "zz": [1, {"q": 2}], "s": nil}
  ASSERT_FALSE(kit::mp::Unmarshal(Unhex("83 a1 6c c0 a2 7a 7a 92 01 81 a1 71 02 a1 73 c0"), m));
  EXPECT_TRUE(m.L.IsNil());
  EXPECT_EQ(m.S, "");
  EXPECT_EQ(m.U, 9);  // absent: unchanged
  // str and bin stand for each other.
  ASSERT_FALSE(kit::mp::Unmarshal(Unhex("82 a1 73 c4 01 41 a1 62 a1 42"), m));
  EXPECT_EQ(m.S, "A");
  EXPECT_EQ(m.B.str(), "B");
}

TEST(MsgpackDecode, MalformedInputIsRefused) {
  struct Case {
    const char* hex;
    const char* want;
  } cases[] = {
      {"", "msgpack: unexpected end of data"},
      {"82 a1 61 d3 00 00", "msgpack: unexpected end of data"},
      {"82 a1 61 01 a1", "msgpack: unexpected end of data"},
      {"c1", "msgpack: invalid code=c1 decoding map length"},
      {"81 a1 61 a1 78", "msgpack: invalid code=a1 decoding int"},
      {"81 a1 61 cf ff ff ff ff ff ff ff ff", "msgpack: integer 18446744073709551615 overflows int64"},
      {"dd ff ff ff ff", "msgpack: invalid code=dd decoding map length"},
      {"df ff ff ff ff a1 61", "msgpack: unexpected end of data"},
      {"81 a2 7a 7a dd ff ff ff ff 01", "msgpack: unexpected end of data"},
  };
  for (const auto& c : cases) {
    Frn f;
    kit::Error e = kit::mp::Unmarshal(Unhex(c.hex), f);
    ASSERT_TRUE(e) << c.hex;
    EXPECT_EQ(e.Text(), c.want) << c.hex;
  }
  uint8_t small;
  EXPECT_EQ(kit::mp::Unmarshal(Unhex("cd 01 00"), small).Text(), "msgpack: integer 256 overflows its field");
  uint32_t u;
  EXPECT_EQ(kit::mp::Unmarshal(Unhex("ff"), u).Text(), "msgpack: negative integer -1 for an unsigned field");
}

TEST(MsgpackDecode, DepthLimit) {
  std::string deep(300, '\x91');
  deep += '\xc0';
  EXPECT_EQ(kit::mp::CheckValue(deep).Text(), "msgpack: exceeded max depth");
  kit::Slice<kit::Slice<int>> v;
  std::string ok(2, '\x91');
  ok += '\x01';
  EXPECT_FALSE(kit::mp::Unmarshal(ok, v));
}

}  // namespace
