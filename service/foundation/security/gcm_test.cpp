#include "security/gcm.h"

#include <gtest/gtest.h>

#include "kit/base64.h"

namespace {

// Written by an independent implementation (Python hashlib + cryptography):
// salt 00..0f, nonce 64..6f, password "s3cret-pass".
const char kSessionToken[] =
    "MDAwMTAyMDMwNDA1MDYwNzA4MDkwYTBiMGMwZDBlMGYtNjQ2NTY2Njc2ODY5NmE2YjZjNmQ2ZTZmLTBhMzQxYzg0Mjk5MmQwMTQ3N2FkNjVh"
    "YzYyNzE2ODQxOTNjYjlhMTlhNzNhMjExYzdkZTY3ODJjZjI1YmZkYTUxMDljYzIzZTJhOGU2NDA1YjMzZGExYzU0ZTI0NGE4Yzc0ZmI5Zjgz"
    "ODcwYjkxOWQzY2YxNTk0M2VkNjAxY2MwM2MzYjhmNzhjNGJhMTE5NDhhYTY3ODhjZDRjMmI0ODAyYjM2MzU3YTZkODY0MjMyYmE2YzI0OWU4"
    "MDg1ZTRmMGM1NDM5YzMyNWFiNzM2YmNjMjkxMTllNDA4MDEwYzQ4MDY3NWUxNTIyOTM2ZDM=";
const char kEmptyToken[] =
    "MDAwMTAyMDMwNDA1MDYwNzA4MDkwYTBiMGMwZDBlMGYtNjQ2NTY2Njc2ODY5NmE2YjZjNmQ2ZTZmLTI2MTViYjU4ZWVjYWEwNzNiMDkxNDA5"
    "MjE5MGNmYTk0";
const char kPass[] = "s3cret-pass";

std::string Inner(std::string_view token) { return *kit::Base64Decode(token); }
std::string Token(std::string_view inner) { return kit::Base64Encode(inner); }

TEST(GCM, ReadsIndependentTokens) {
  models::SessionInfo s;
  ASSERT_FALSE(security::DecryptQuennarParamsGCM(kSessionToken, kPass, s));
  EXPECT_EQ(s, (models::SessionInfo{"qn.example", 7, 9, "t", "s", "r"}));
  auto empty = security::DecryptTokenGCM(kEmptyToken, kPass);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(GCM, RoundTripsAndFreshSaltAndNonce) {
  for (std::string plain : {std::string(), std::string("secret"), std::string(1000, 'x'), std::string("\0\xff", 2)}) {
    auto a = security::EncryptSecretGCM(plain, "pw");
    auto b = security::EncryptSecretGCM(plain, "pw");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(Inner(*a).size(), 2 * plain.size() + 90);
    EXPECT_EQ(a->size(), 4 * ((2 * plain.size() + 90 + 2) / 3));
    EXPECT_EQ(*security::DecryptTokenGCM(*a, "pw"), plain);
    EXPECT_EQ(*security::DecryptTokenGCM(*b, "pw"), plain);
  }
  auto e = security::EncryptSecretGCM("", "pw");
  EXPECT_EQ(e->size(), 120u);
  std::string inner = Inner(*e);
  EXPECT_EQ(inner, [&] {
    std::string lower = inner;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
}

TEST(GCM, ReaderLeniency) {
  std::string inner = Inner(kSessionToken);
  // A fourth part is ignored.
  models::SessionInfo s;
  EXPECT_FALSE(security::DecryptQuennarParamsGCM(Token(inner + "-extra-parts"), kPass, s));
  EXPECT_EQ(s.CsetID, 7u);
  // Upper-case hex reads like lower-case.
  std::string upper = inner;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(security::DecryptQuennarParamsGCM(Token(upper), kPass, s));
  EXPECT_EQ(s.TenantID, "t");
}

TEST(GCM, RefusedTokens) {
  std::string inner = Inner(kEmptyToken);
  std::string salt = inner.substr(0, 32), nonce = inner.substr(33, 24), sealed = inner.substr(58);
  struct Case {
    std::string token;
    std::string pw;
    std::string want;
  } cases[] = {
      {kEmptyToken, "wrong", "decryption failed: cipher: message authentication failed"},
      {"!!!not base64", kPass, "base64 decoding failed: illegal base64 data at input byte 0"},
      {Token(salt + "-" + nonce), kPass, "invalid token: expected 3 parts, got 2"},
      {Token("nohyphens"), kPass, "invalid token: expected 3 parts, got 1"},
      {Token(salt + "-" + nonce + "-" + sealed + "0"), kPass,
       "invalid token: sealed data is not valid hexadecimal: odd length"},
      {Token("zz" + salt + "-" + nonce + "-" + sealed), kPass,
       "invalid token: salt is not valid hexadecimal: invalid byte at offset 0"},
      {Token(salt + "-" + nonce + "00-" + sealed), kPass, "invalid token: nonce is 13 bytes, want 12"},
      {Token(salt + "-" + nonce.substr(2) + "-" + sealed), kPass, "invalid token: nonce is 11 bytes, want 12"},
      {Token(salt + "-" + nonce + "-" + sealed.substr(2)), kPass,
       "decryption failed: cipher: message authentication failed"},
      {Token(salt + "-" + nonce + "-"), kPass, "decryption failed: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = security::DecryptTokenGCM(c.token, c.pw);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(GCM, SessionRecordReading) {
  models::SessionInfo s{"keep", 1, 1, "keep", "keep", "keep"};
  // A wrong password leaves an all-zero record.
  EXPECT_TRUE(security::DecryptQuennarParamsGCM(kSessionToken, "wrong", s));
  EXPECT_EQ(s, models::SessionInfo{});
  // Missing refresh token: no error, empty field (validation refuses it later).
  auto t = security::EncryptSecretGCM(R"({"quennarAddr":"h","tenantId":"t","sessionId":"x","unknown":1})", "pw");
  EXPECT_FALSE(security::DecryptQuennarParamsGCM(*t, "pw", s));
  EXPECT_EQ(s.QuennarAddr, "h");
  EXPECT_EQ(s.RefreshToken, "");
  // Not JSON: the reader's error behind the context, nothing filled.
  t = security::EncryptSecretGCM("hello", "pw");
  kit::Error e = security::DecryptQuennarParamsGCM(*t, "pw", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "unmarshalling Failed: invalid character 'h' looking for beginning of value");
  EXPECT_EQ(s, models::SessionInfo{});
  // A number beyond 32 bits refuses the body; fields read are kept.
  t = security::EncryptSecretGCM(R"({"quennarAddr":"h","csetId":4294967296})", "pw");
  e = security::DecryptQuennarParamsGCM(*t, "pw", s);
  EXPECT_EQ(e.Text(),
            "unmarshalling Failed: json: cannot unmarshal number 4294967296 into field SessionInfo.csetId of type uint32");
  EXPECT_EQ(s.QuennarAddr, "h");
}

TEST(GCM, ProxyParams) {
  auto t = security::EncryptSecretGCM(
      R"({"proxies":[{"proxyType":"http","proxyAddress":"p:3128","proxyUserName":"u","proxyPassword":"pw","proxyAuth":true}],)"
      R"("clientAPIServerURL":"http://127.0.0.1:9"})",
      "k");
  proxyutil::ProxyParams p;
  ASSERT_FALSE(security::DecryptProxyParamsGCM2(*t, "k", p));
  ASSERT_EQ(p.Proxies.size(), 1u);
  EXPECT_EQ(p.Proxies[0].ProxyAddress, "p:3128");
  EXPECT_TRUE(p.Proxies[0].ProxyAuth);
  EXPECT_EQ(p.ClientAPIServerURL, "http://127.0.0.1:9");
  t = security::EncryptSecretGCM(R"({"proxies":"x"})", "k");
  EXPECT_EQ(security::DecryptProxyParamsGCM2(*t, "k", p).Text(),
            "Unmarshalling of proxy params Failed: json: cannot unmarshal string into field ProxyParams.proxies of "
            "type list");
  EXPECT_TRUE(security::DecryptProxyParamsGCM2(*t, "other", p));
  EXPECT_TRUE(p.Proxies.empty());
}

TEST(GCM, GenericMapTokens) {
  security::JsonMap m{{"jobId", "7"}, {"cookie", "c<k>"}, {"n", 3}};
  auto t = security::EncryptProxyParamsGCM(m, "k");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*security::DecryptTokenGCM(*t, "k"), R"({"cookie":"c\u003ck\u003e","jobId":"7","n":3})");
  security::JsonMap back;
  ASSERT_FALSE(security::DecryptProxyParamsGCM(*t, "k", back));
  EXPECT_EQ(back, m);
  EXPECT_TRUE(security::DecryptProxyParamsGCM(*t, "bad", back));
  EXPECT_TRUE(back.empty());
  security::JsonMap nan{{"x", std::nan("")}};
  EXPECT_EQ(security::EncryptProxyParamsGCM(nan, "k").error().Text(),
            "json marshalling failed: json: unsupported value: NaN");
}

TEST(GCM, ConstantTimeCompare) {
  EXPECT_TRUE(security::EqualConstantTime("abc", "abc"));
  EXPECT_FALSE(security::EqualConstantTime("abc", "abd"));
  EXPECT_FALSE(security::EqualConstantTime("abc", "ab"));
  EXPECT_TRUE(security::EqualConstantTime("", ""));
}

}  // namespace
