// Reply rules of transfers, the XML error document, and the client pools, without a server.
#include "restsdk/object_storage.h"

#include <gtest/gtest.h>

#include "infra/test_util.h"
#include "restsdk/api.h"
#include "restsdk/restclient.h"

namespace restsdk::restclient {
namespace {

using object_storage::process_object_storage_get_rsp;
using object_storage::process_object_storage_put_rsp;
using qnconnector::client::Body;
using K = error::Error::Kind;

const std::string kAccessDenied =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
    "<RequestId>R1</RequestId><HostId>H1</HostId></Error>";

TEST(ObjectStorageRsp, StatusSets) {
  struct Row {
    uint16_t status;
    bool put_ok, get_ok;
  } rows[] = {{200, true, true}, {201, true, false}, {206, false, true}, {204, false, false},
              {202, false, false}, {100, false, false}, {302, false, false}, {405, false, false},
              {429, false, false}, {502, false, false}, {503, false, false}, {504, false, false}};
  for (const auto& r : rows) {
    const Body body = Body::from_string("payload");
    auto p = process_object_storage_put_rsp(body, r.status);
    auto g = process_object_storage_get_rsp(body, r.status);
    EXPECT_EQ(p.has_value(), r.put_ok) << r.status;
    EXPECT_EQ(g.has_value(), r.get_ok) << r.status;
    if (p) {
      EXPECT_TRUE(p->same_bytes(body)) << "returned unchanged, not copied";
    } else {
      EXPECT_EQ(p.error().kind(), K::HTTPProtocol) << r.status;
      EXPECT_EQ(p.error().status(), r.status);
    }
  }
}

TEST(ObjectStorageRsp, XmlStatusesCarryTheDocument) {
  infra::testing::LogCapture cap("debug");
  for (uint16_t s : {301, 304, 307, 400, 401, 403, 404, 409, 412, 416, 500, 501}) {
    auto e = process_object_storage_get_rsp(Body::from_string(kAccessDenied), s);
    ASSERT_FALSE(e);
    ASSERT_EQ(e.error().kind(), K::S3) << s;
    EXPECT_EQ(e.error().status(), s);
    EXPECT_EQ(e.error().s3_document()->code, "AccessDenied");
  }
  auto put = process_object_storage_put_rsp(Body::from_string(kAccessDenied), 403);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), K::S3);
  auto lines = cap.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("object storage put opreation got error: 403, <?xml"), std::string::npos)
      << lines.back();
  // 503 is never parsed, even when it holds a document.
  auto busy = process_object_storage_put_rsp(Body::from_string(kAccessDenied), 503);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), K::HTTPProtocol);
  EXPECT_TRUE(busy.error().is_service_unavailable());
}

TEST(ObjectStorageRsp, ByteOrderMarkRetryAndBadDocuments) {
  infra::testing::LogCapture cap("debug");
  auto bom = object_storage::parse_xml("\xEF\xBB\xBF" + kAccessDenied);
  ASSERT_TRUE(bom) << bom.error().debug();
  EXPECT_EQ(bom->code, "AccessDenied");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error while parsing s3 error: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("attempting to parse by removing BOM characters"), std::string::npos);

  auto no_message = object_storage::parse_xml("\xEF\xBB\xBF<Error><Code>X</Code></Error>");
  ASSERT_FALSE(no_message);
  EXPECT_EQ(no_message.error().kind(), K::XmlParse);
  EXPECT_NE(cap.lines().back().find("failed to parse after removing BOM characters, err: "), std::string::npos);

  // Not UTF-8: a clear error, and the logged body is escaped.
  auto latin = process_object_storage_get_rsp(Body::from_string("<Error><Code>\xE9t\xE9</Code></Error>\n"), 403);
  ASSERT_FALSE(latin);
  EXPECT_EQ(latin.error().kind(), K::XmlParse);
  EXPECT_NE(latin.error().to_string().find("not valid UTF-8"), std::string::npos);
  const std::string last = cap.lines().back();
  EXPECT_EQ(last.find('\xE9'), std::string::npos);
  EXPECT_NE(last.find("object storage get opreation got error: 403, "), std::string::npos) << last;
}

TEST(ObjectStorageRsp, SignaturesNeverReachALogLineOrAnErrorText) {
  infra::testing::LogCapture cap("trace");
  const std::string s3 =
      "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match the "
      "signature you provided.</Message><AWSAccessKeyId>AK</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256 "
      "s3cr3tStringToSign</StringToSign><SignatureProvided>s3cr3tSig</SignatureProvided><StringToSignBytes>41 57"
      "</StringToSignBytes><CanonicalRequest>PUT /b/k X-Amz-Signature=s3cr3tSig</CanonicalRequest></Error>";
  const std::string azure =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthenticationFailed</Code><Message>Server "
      "failed to authenticate the request.</Message><AuthenticationErrorDetail>The MAC signature found in the HTTP "
      "request 's3cr3tSig' is not the same as any computed signature.</AuthenticationErrorDetail>"
      "<QueryParameterName>sig</QueryParameterName><QueryParameterValue>s3cr3tSig</QueryParameterValue></Error>";
  for (const auto& body : {s3, azure}) {
    auto e = process_object_storage_put_rsp(Body::from_string(body), 403);
    ASSERT_FALSE(e);
    ASSERT_EQ(e.error().kind(), K::S3) << e.error().debug();
    EXPECT_EQ(e.error().to_string().find("s3cr3t"), std::string::npos) << e.error().to_string();
    EXPECT_EQ(e.error().debug().find("s3cr3t"), std::string::npos) << e.error().debug();
  }
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
}

TEST(Pools, Defaults) {
  const auto p = RestClientParams::default_();
  EXPECT_TRUE(p.proxies.empty());
  EXPECT_FALSE(p.nw_filter);
  EXPECT_EQ(p.limiter.rate(), 0u);
  EXPECT_EQ(p.connect_timeout, 0u);
  EXPECT_EQ(p.meta_timeout, 0u);
  EXPECT_EQ(p.data_timeout, 0u);
  EXPECT_EQ(p.codec, defs::lumarc::Codec::Msgpack);
  EXPECT_FALSE(p.ssl_insecure);
  auto rc = RestClient::new_("svc:443", p);
  ASSERT_TRUE(rc) << rc.error().debug();
  const auto& b = (*rc)->pool().builder();
  EXPECT_EQ((*rc)->pool().size(), 1u);
  EXPECT_EQ(b.request_timeout, 0u);
  EXPECT_EQ(b.max_concurrent_requests, 230u);
  EXPECT_EQ(b.pool_idle_timeout, 90000u);
  EXPECT_EQ(b.pool_max_idle_per_host, 230u);
  EXPECT_FALSE(b.http1_only);
  EXPECT_EQ((*rc)->http_stats().free_slots, 230u);
  EXPECT_EQ((*rc)->select_client()->get_interface_uniqid(), "");

  auto os = object_storage::ObjectStorageClient::new_(p);
  ASSERT_TRUE(os);
  const auto& d = (*os)->pool().builder();
  EXPECT_TRUE(d.http1_only);
  EXPECT_EQ(d.max_concurrent_requests, 500u);
  EXPECT_EQ(d.pool_idle_timeout, 20000u);
  EXPECT_EQ(d.pool_max_idle_per_host, 500u);
  // The two pools of one operation draw on one write budget.
  EXPECT_TRUE(d.write_limiter.same_budget(b.write_limiter));
  EXPECT_TRUE(d.write_limiter.same_budget(p.limiter));
}

TEST(Pools, RotationAndItsQuestions) {
  auto p = RestClientParams::default_();
  p.meta_client_count = 3;
  p.data_client_count = 2;
  auto rc = RestClient::new_("svc:443", p);
  ASSERT_TRUE(rc);
  std::vector<void*> picks;
  for (int i = 0; i < 4; ++i) picks.push_back((*rc)->select_client().get());
  EXPECT_EQ(picks[0], picks[3]);
  EXPECT_NE(picks[0], picks[1]);
  EXPECT_NE(picks[1], picks[2]);
  EXPECT_NE(picks[0], picks[2]);
  EXPECT_EQ((*rc)->pool().rotation(), 4u);

  api::QnApi qn(std::move(*rc));
  qn.get_interface_uniqid();
  qn.get_interface_name();
  EXPECT_FALSE(qn.get_inuse_nwinterfaces());
  EXPECT_EQ(qn.client().pool().rotation(), 7u);
  EXPECT_EQ(qn.client().select_client().get(), picks[1]);  // 7 % 3
  qn.report_error(error::Error::http_protocol(503), "", 1);  // unbound: nothing to replace
  EXPECT_EQ(qn.client().pool().size(), 3u);

  auto data = api::QnApi::new_s3_api(p);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->get_interface_uniqid(), "");
  EXPECT_EQ(data->get_interface_name(), "");
  EXPECT_EQ(data->client().pool().rotation(), 2u);
  EXPECT_EQ(data->http_stats().free_slots, 1000u);
}

TEST(Pools, RefusedSettings) {
  auto p = RestClientParams::default_();
  p.meta_client_count = 0;
  auto rc = RestClient::new_("svc:443", p);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().kind(), K::Unknown);
  EXPECT_NE(rc.error().to_string().find("client count is 0"), std::string::npos);
  p = RestClientParams::default_();
  p.data_client_count = 0;
  EXPECT_EQ(api::QnApi::new_kw_api(p).error().kind(), K::Unknown);
  p = RestClientParams::default_();
  p.nw_filter = nwrefresh_utils::NetworkFilterParams{{"en0"}, {}, false, 0};
  auto filtered = RestClient::new_("svc:443", p);
  ASSERT_FALSE(filtered);
  EXPECT_EQ(filtered.error().kind(), K::Unknown);
  EXPECT_NE(filtered.error().to_string().find("interface refresh"), std::string::npos);
}

}  // namespace
}  // namespace restsdk::restclient

namespace restsdk::api {
namespace {

TEST(ReadEtag, ByteForByteOrAClearError) {
  struct Row {
    std::optional<std::string> value;
    std::optional<error::Error::Kind> kind;
  } rows[] = {
      {"\"abc\"", std::nullopt},
      {"W/\"a b\"\t", std::nullopt},
      {std::nullopt, error::Error::Kind::ETagNotAvailable},
      {std::string("\"a\x7f\""), error::Error::Kind::HeaderStrError},
      {std::string("\"a\x80\""), error::Error::Kind::HeaderStrError},
      {std::string("\"a\x01\""), error::Error::Kind::HeaderStrError},
  };
  for (const auto& r : rows) {
    qnconnector::client::HeaderMap h;
    if (r.value) {
      ASSERT_TRUE(h.append("ETag", *r.value));
    }
    auto e = read_etag(h);
    if (!r.kind) {
      ASSERT_TRUE(e);
      EXPECT_EQ(*e, *r.value);
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind(), *r.kind);
    }
  }
}

}  // namespace
}  // namespace restsdk::api
