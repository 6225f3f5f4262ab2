// Reply rules, header sets and body encodings of the request functions, without a server.
#include "restsdk/generic.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/test_util.h"
#include "qnspec/cset.h"
#include "qnspec/expunge.h"
#include "qnspec/restore_spec.h"
#include "qnspec/snapshot.h"
#include "qnspec/special_chunk.h"

namespace restsdk::restclient::generic {
namespace {

using qnconnector::client::Body;
using qnconnector::client::HeaderMap;
using qnconnector::client::Response;
using qnspec::session::RefreshTokenRsp;
using K = error::Error::Kind;

const nlohmann::json kRefresh = {
    {"accessTokenJWT", "a1"}, {"expiresAt", 10}, {"refreshTokenJWT", "r1"}, {"refreshAfter", 5}};

std::string msgpack(const nlohmann::json& j) {
  const auto v = nlohmann::json::to_msgpack(j);
  return std::string(v.begin(), v.end());
}

Response head(uint16_t status, std::optional<std::string> content_type) {
  Response r;
  r.status = status;
  if (content_type) r.headers.append("content-type", *content_type);
  return r;
}

template <class R = RefreshTokenRsp>
infra::Expected<R, error::Error> run(uint16_t status, std::optional<std::string> ct, std::string body) {
  return process_http_rsp<R>(head(status, std::move(ct)), Body::from_string(std::move(body)));
}

TEST(ProcessHttpRsp, StatusContentTypeAndBody) {
  const std::string json = kRefresh.dump();
  const std::string api_json = R"({"code":"QuennarControl-1022","message":"token expired"})";
  struct Row {
    const char* name;
    uint16_t status;
    std::optional<std::string> ct;
    std::string body;
    std::optional<K> kind;  // none: decodes
    std::optional<uint16_t> status_out = std::nullopt;
  } rows[] = {
      {"json with trailing white space", 200, "application/json", json + "\n \t\r\n", std::nullopt},
      {"json with trailing x", 200, "application/json", json + "x", K::Json},
      {"msgpack with trailing bytes", 200, "application/msgpack", msgpack(kRefresh) + "\xc0\x01junk", std::nullopt},
      {"empty json", 200, "application/json", "", K::Json},
      {"empty msgpack", 200, "application/msgpack", "", K::DecodeMspack},
      {"no content type", 200, std::nullopt, json, K::ContentTypeNotFound},
      {"charset parameter", 200, "application/json; charset=utf-8", json, K::Defs},
      {"capitals", 200, "Application/JSON", json, K::Defs},
      {"empty content type", 200, "", json, K::Defs},
      {"0x7F in the type", 200, "application/json\x7f", json, K::HeaderStrError},
      {"0x80 in the type", 200, "application/json\x80", json, K::HeaderStrError},
      {"201", 201, "application/json", json, K::HTTPProtocol, 201},
      {"202", 202, "application/json", json, K::HTTPProtocol, 202},
      {"204", 204, "application/json", json, K::HTTPProtocol, 204},
      {"206", 206, "application/json", json, K::HTTPProtocol, 206},
      {"402 with junk", 402, "application/json", "\x01\x02junk", K::HTTPProtocol, 402},
      {"401 record", 401, "application/json", api_json, K::Quennar},
      {"404 msgpack record", 404, "application/msgpack",
       msgpack({{"code", "QuennarData-1"}, {"message", "m"}, {"retryable", true}}), K::Quennar},
      {"502", 502, "application/json", api_json, K::HTTPProtocol, 502},
      {"503", 503, "text/html", "<html>", K::HTTPProtocol, 503},
  };
  for (const auto& r : rows) {
    auto out = run(r.status, r.ct, r.body);
    if (!r.kind) {
      ASSERT_TRUE(out) << r.name << ": " << out.error().debug();
      EXPECT_EQ(out->access_token.expose(), "a1") << r.name;
      EXPECT_EQ(out->refresh_after, 5) << r.name;
      continue;
    }
    ASSERT_FALSE(out) << r.name;
    EXPECT_EQ(out.error().kind(), *r.kind) << r.name << ": " << out.error().debug();
    if (r.status_out) {
      EXPECT_EQ(out.error().status(), r.status_out) << r.name;
    }
    if (*r.kind == K::Defs) {
      EXPECT_EQ(out.error().defs_error()->text(), *r.ct) << r.name;
    }
  }
}

TEST(ProcessHttpRsp, ServiceErrorRecordDropsTheStatus) {
  auto out = run(401, "application/json", R"({"code":"QuennarControl-1022","message":"token expired"})");
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().kind(), K::Quennar);
  EXPECT_EQ(*out.error().api_error(), (qnspec::apierror::APIError{"QuennarControl-1022", "token expired", {}}));
  EXPECT_FALSE(out.error().status());
}

TEST(ProcessHttpRsp, OnlyAnUndecodableErrorBodyIsLoggedOnce) {
  infra::testing::LogCapture cap("trace");
  auto html = run(500, "text/html", "<html><body>Internal error</body></html>");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind(), K::HTTPProtocol);
  EXPECT_EQ(html.error().status(), 500);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Error while decoding http_rsp. ErrorDefs(UnknownContentType(\"text/html\"))"),
            std::string::npos)
      << lines[0];
  // Statuses outside the set never look at the body, and say nothing.
  for (uint16_t s : {402, 502, 503}) EXPECT_FALSE(run(s, "text/html", "\xff\xfe"));
  EXPECT_FALSE(run(200, "application/json", "[1"));
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(ProcessHttpRsp, RecordsWithoutFieldsNeedAValueAndListsAreTopLevelArrays) {
  EXPECT_TRUE(run<qnspec::session::EndSessionRsp>(200, "application/json", "{}"));
  EXPECT_TRUE(run<qnspec::session::EndSessionRsp>(200, "application/msgpack", "\x80"));
  EXPECT_EQ(run<qnspec::session::EndSessionRsp>(200, "application/json", "").error().kind(), K::Json);
  EXPECT_EQ(run<qnspec::cset::SetCsetAttrRsp>(200, "application/msgpack", "").error().kind(), K::DecodeMspack);

  using List = std::vector<qnspec::special_chunk::SpecialChunkRsp>;
  auto ok = run<List>(200, "application/json", R"([{"path":"a","success":true},{"path":"b","success":false}])");
  ASSERT_TRUE(ok) << ok.error().debug();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_TRUE((*ok)[0].succeeded());
  EXPECT_TRUE(run<List>(200, "application/msgpack", msgpack(nlohmann::json::array({{{"path", "a"}, {"success", true}}}))));
  EXPECT_EQ(run<List>(200, "application/json", R"({"path":"a","success":true})").error().kind(), K::Json);
}

TEST(AddHeaders, PerTokenKind) {
  qnspec::session::Session s;
  s.access_token = qnspec::SecretString("tok-acc");
  s.refresh_token = qnspec::SecretString("tok-ref");
  s.platform_token = qnspec::SecretString("tok-plat");
  s.session_id = "sid-1";
  struct Row {
    RequestHeaderOptions opts;
    std::vector<std::pair<std::string, std::string>> want;
  } rows[] = {
      {{false, defs::lumarc::Codec::Msgpack, TokenKind::None},
       {{"content-type", "application/msgpack"}, {"accept", "application/msgpack"}}},
      {{false, defs::lumarc::Codec::Json, TokenKind::Refresh},
       {{"content-type", "application/json"}, {"accept", "application/json"}, {"x-kzt-refreshtoken-jwt", "tok-ref"}}},
      {{true, defs::lumarc::Codec::Msgpack, TokenKind::Access},
       {{"content-type", "application/msgpack"},
        {"accept", "application/msgpack"},
        {"x-kzt-accesstoken-jwt", "tok-acc"},
        {"x-kzt-sessionid", "sid-1"}}},
      {{false, defs::lumarc::Codec::Msgpack, TokenKind::Platform},
       {{"content-type", "application/msgpack"}, {"accept", "application/msgpack"}, {"x-kzt-platform-jwt", "tok-plat"}}},
  };
  for (const auto& r : rows) {
    auto req = add_headers(qnconnector::client::RequestBuilder("POST", "https://h/x"), s, r.opts).build();
    ASSERT_TRUE(req);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : req->headers.fields()) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, r.want);
    // Tokens and the session id never show in a printed request.
    const std::string d = req->debug();
    for (const char* secret : {"tok-", "sid-1"}) EXPECT_EQ(d.find(secret), std::string::npos) << d;
  }
  s.session_id.clear();
  auto req = add_headers(qnconnector::client::RequestBuilder("GET", "https://h/x"), s, {}).build();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.get("x-kzt-sessionid"), "");
  // A session id the HTTP layer refuses leaves the builder in its error state.
  s.session_id = "a\r\nInjected: 1";
  qnconnector::client::RequestBuilder bad = add_headers(qnconnector::client::RequestBuilder("GET", "https://h/x"), s, {});
  EXPECT_TRUE(bad.has_error());
}

TEST(EncodeBody, NamedMapsAndTopLevelArrays) {
  const qnspec::session::RefreshTokenReq refresh{"tenant-7"};
  auto mp = encode_body(defs::lumarc::Codec::Msgpack, refresh);
  ASSERT_TRUE(mp);
  EXPECT_EQ(static_cast<uint8_t>((*mp)[0]), 0x81);  // fixmap of one entry, never an array
  EXPECT_EQ(nlohmann::json::from_msgpack(*mp), (nlohmann::json{{"tenantID", "tenant-7"}}));
  auto js = encode_body(defs::lumarc::Codec::Json, refresh);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, R"({"tenantID":"tenant-7"})");

  qnspec::restore_spec::ListObjectsRequest list;
  auto lmp = encode_body(defs::lumarc::Codec::Msgpack, list);
  ASSERT_TRUE(lmp);
  EXPECT_EQ(static_cast<uint8_t>((*lmp)[0]), 0xDE);  // map 16: all 17 keys, absent values as nil
  EXPECT_EQ(nlohmann::json::from_msgpack(*lmp).size(), 17u);

  qnspec::cset::SetCsetAttrReq attrs;
  attrs.attributes.push_back({"a", {1}});
  auto amp = encode_body(defs::lumarc::Codec::Msgpack, attrs);
  ASSERT_TRUE(amp);
  EXPECT_EQ(static_cast<uint8_t>((*amp)[0]), 0x91);  // top-level array of one named map
  EXPECT_EQ(static_cast<uint8_t>((*amp)[1]), 0x82);
  std::vector<qnspec::special_chunk::SpecialChunkReq> chunks(2);
  for (auto& c : chunks) c.path = std::make_shared<const std::string>("/f");
  auto cjs = encode_body(defs::lumarc::Codec::Json, chunks);
  ASSERT_TRUE(cjs);
  EXPECT_EQ(cjs->front(), '[');
  EXPECT_EQ(static_cast<uint8_t>((*encode_body(defs::lumarc::Codec::Msgpack, chunks))[0]), 0x92);
}

// One refused value fails the whole body in either codec, whichever item holds it; no bytes go out.
TEST(EncodeBody, RefusedValueFailsTheWholeBody) {
  qnspec::expunge::BatchExpungeStartRequest batch{{{"/ok", "s"}, {std::string("/bad\xff"), "s"}}};
  auto mp = encode_body(defs::lumarc::Codec::Msgpack, batch);
  ASSERT_FALSE(mp);
  EXPECT_EQ(mp.error().kind(), error::Error::Kind::EncodeMspack);
  EXPECT_EQ(mp.error().to_string(), "MessagePack encode Error: path contains invalid UTF-8 characters");
  auto js = encode_body(defs::lumarc::Codec::Json, batch);
  ASSERT_FALSE(js);
  EXPECT_EQ(js.error().kind(), error::Error::Kind::Json);
  EXPECT_EQ(js.error().codec_error()->message, "path contains invalid UTF-8 characters");
  batch.paths.pop_back();
  auto good = encode_body(defs::lumarc::Codec::Msgpack, batch);
  ASSERT_TRUE(good);
  EXPECT_EQ(nlohmann::json::from_msgpack(*good)["paths"][0]["path"], "/ok");
}

}  // namespace
}  // namespace restsdk::restclient::generic

namespace restsdk::restclient::generic {
namespace {

TEST(HeadDebug, HidesCookies) {
  Response r;
  r.status = 200;
  r.headers.append("content-type", "application/json");
  r.headers.append("set-cookie", "sid=s3cr3t");
  const std::string d = head_debug(r);
  EXPECT_NE(d.find("application/json"), std::string::npos) << d;
  EXPECT_EQ(d.find("s3cr3t"), std::string::npos) << d;
  EXPECT_EQ(d.rfind("Response { status: 200, headers: ", 0), 0u) << d;
}

}  // namespace
}  // namespace restsdk::restclient::generic
