// Printed forms and predicates of the REST error, and the signature redaction every printed
// form goes through.
#include "restsdk/error.h"

#include <gtest/gtest.h>

#include "restsdk/redact.h"

namespace restsdk::error {
namespace {

using qnconnector::client::Error;
namespace qe = qnconnector::error;

qnspec::s3::S3ErrorImpl doc(std::string code, std::string message, std::string detail = "") {
  qnspec::s3::S3ErrorImpl d;
  d.code = std::move(code);
  d.message = std::move(message);
  d.authentication_error_detail = std::move(detail);
  return d;
}

qe::Error incomplete() { return qe::Error(Error(Error::Kind::IncompleteMessage)); }

TEST(RestError, DisplayTexts) {
  const qnspec::apierror::APIError api{"QuennarControl-1022", "token expired", true};
  struct Row {
    restsdk::error::Error e;
    std::string text;
  } rows[] = {
      {restsdk::error::Error::io(infra::io::Error::custom(infra::io::ErrorKind::Other, "disk")), "IO Error: disk"},
      {restsdk::error::Error::defs(defs::error::Error::unknown_content_type("text/html")),
       "Defs Error: Unknown codec text/html"},
      {restsdk::error::Error::quennar(api), "Quennar Error " + api.display()},
      {restsdk::error::Error::json("expected value at line 1 column 1"),
       "JSON Error: expected value at line 1 column 1"},
      {restsdk::error::Error::http_protocol(404), "HTTP protocol 404"},
      {restsdk::error::Error::decode_mspack("unexpected end of data"), "unexpected end of data"},
      {restsdk::error::Error::encode_mspack("x"), "MessagePack encode Error: x"},
      {restsdk::error::Error::connector(qe::Error::timeout()), qe::Error::timeout().to_string()},
      {restsdk::error::Error::header_str_error(), "Invalid chars in header: failed to convert header to a str"},
      {restsdk::error::Error::content_type_not_found(), "Content-type not present"},
      {restsdk::error::Error::etag_not_available(), "Etag not present in http response"},
      {restsdk::error::Error::unknown_content_type("a/b"), "Unknown content type a/b"},
      {restsdk::error::Error::s3(403, doc("AccessDenied", "Access Denied")),
       "S3 Error: status=403, " + doc("AccessDenied", "Access Denied").debug()},
      {restsdk::error::Error::xml_parse("no root"), "XML parse error: no root"},
      {restsdk::error::Error::unknown("Header map not found"), "Unknown restsdk error Header map not found"},
      {restsdk::error::Error::nw_interface_unavailable(), "No NWInterface available to use"},
      {restsdk::error::Error::nw_interface_blacklisted(), "Available NWInterface blacklisted"},
      {restsdk::error::Error::nw_interface_whitelisted(), "Available NWInterface removed because of whitelist"},
      {restsdk::error::Error::tried_list_exhausted(), "All available networks tried but could not use"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e.to_string(), r.text) << kind_name(r.e.kind());
  EXPECT_EQ(restsdk::error::Error::http(Error(Error::Kind::InvalidRequest)).to_string().rfind("HTTP Error: ", 0), 0u);
  EXPECT_EQ(restsdk::error::Error::http_transport(Error(Error::Kind::Io)).to_string().rfind("HTTP client Error: ", 0),
            0u);
}

TEST(RestError, DebugFormsNameTheVariantAndCarryThePayload) {
  EXPECT_EQ(restsdk::error::Error::http_protocol(503).debug(), "HTTPProtocol(503)");
  EXPECT_EQ(restsdk::error::Error::content_type_not_found().debug(), "ContentTypeNotFound");
  EXPECT_EQ(restsdk::error::Error::unknown("x").debug(), "Unknown(\"x\")");
  EXPECT_EQ(restsdk::error::Error::s3(404, doc("NoSuchKey", "gone")).debug(),
            "S3(404, " + doc("NoSuchKey", "gone").debug() + ")");
  // The retry rules search these for the transport's kind words.
  const auto c = restsdk::error::Error::connector(incomplete());
  EXPECT_EQ(c.debug(), "Connector(" + incomplete().debug() + ")");
  EXPECT_NE(c.debug().find("IncompleteMessage"), std::string::npos);
  const auto t = restsdk::error::Error::http_transport(Error::http2(0x2));
  EXPECT_EQ(t.debug(), "HttpTransport(" + Error::http2(0x2).debug() + ")");
  EXPECT_EQ(restsdk::error::Error::header_str_error().source(), "failed to convert header to a str");
  EXPECT_FALSE(restsdk::error::Error::http_protocol(500).source());
}

// A MessagePack body that ends inside a value keeps the decoder's cause, an early end of input,
// which its debug form names by kind; other decode failures have no cause.
TEST(RestError, CutMessagePackBodyShowsItsEarlyEnd) {
  using restsdk::error::Error;
  const auto data = Error::decode_mspack("IO error while reading data: failed to fill whole buffer");
  EXPECT_EQ(data.to_string(), "IO error while reading data: failed to fill whole buffer");
  EXPECT_EQ(data.debug(), "DecodeMspack(InvalidDataRead(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }))");
  EXPECT_EQ(data.source(), "failed to fill whole buffer");
  const auto marker = Error::decode_mspack("IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(marker.debug(), "DecodeMspack(InvalidMarkerRead(Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }))");
  const auto other = Error::decode_mspack("missing field `paths`");
  EXPECT_EQ(other.debug(), "DecodeMspack(Error(\"missing field `paths`\"))");
  EXPECT_FALSE(other.source());
  // The same words from the JSON reader are no early end of a MessagePack body.
  EXPECT_EQ(Error::json("IO error while reading data: x").debug().find("UnexpectedEof"), std::string::npos);
}

TEST(RestError, S3UrlExpiry) {
  struct Row {
    uint16_t status;
    qnspec::s3::S3ErrorImpl d;
    bool expired;
  } rows[] = {
      {403, doc("AccessDenied", "Request has expired"), true},
      {400, doc("AccessDenied", "Request has expired"), false},
      {403, doc("AccessDenied", "request has expired"), false},
      {403, doc("AuthenticationFailed", "Server failed", "Signed expiry time [..] Request date header too old: x"),
       true},
      {403, doc("AuthenticationFailed", "Server failed", "request date header too old"), false},
      {403, doc("AccessDenied", "Denied", "Request date header too old"), false},
      {403, doc("AuthenticationFailed", "Server failed", ""), false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(restsdk::error::Error::s3(r.status, r.d).is_s3_url_expired(), r.expired)
        << r.status << " " << r.d.debug();
  EXPECT_FALSE(restsdk::error::Error::http_protocol(403).is_s3_url_expired());
}

TEST(RestError, ServiceUnavailableIsOnly503) {
  EXPECT_TRUE(restsdk::error::Error::http_protocol(503).is_service_unavailable());
  for (uint16_t s : {500, 502, 504}) EXPECT_FALSE(restsdk::error::Error::http_protocol(s).is_service_unavailable());
  EXPECT_FALSE(restsdk::error::Error::s3(503, doc("SlowDown", "x")).is_service_unavailable());
}

TEST(RestError, NetworkIssues) {
  using E = restsdk::error::Error;
  EXPECT_EQ(E::connector(qe::Error::timeout()).is_networkissue_error(), "Got Timeout Error \"deadline has elapsed\"");
  const auto cut = E::connector(incomplete()).is_networkissue_error();
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, defs::qn::kIncompleteMessageMarker);
  EXPECT_TRUE(defs::qn::is_http_incomplete_msg_error(*cut));
  EXPECT_EQ(E::http_transport(Error(Error::Kind::IncompleteMessage)).is_networkissue_error(),
            std::string(defs::qn::kIncompleteMessageMarker));
  EXPECT_EQ(E::connector(qe::Error(Error::http2(0x0))).is_networkissue_error(), Error::http2(0x0).to_string());
  EXPECT_EQ(E::s3(400, doc("RequestTimeout", "slow")).is_networkissue_error(), "RequestTimeout");
  EXPECT_FALSE(E::connector(qe::Error(infra::io::Error::from_errno(ECONNREFUSED))).is_networkissue_error());
  EXPECT_FALSE(E::http_protocol(503).is_networkissue_error());
  EXPECT_FALSE(E::s3(400, doc("RequestTimeoutX", "slow")).is_networkissue_error());
}

TEST(RestError, ProxyAuthFailure) {
  using E = restsdk::error::Error;
  const qe::Error refused(qnproxy::error::Error::http(qnproxy::error::HttpError::code_not_200(407)));
  const E e = E::connector(qe::Error(Error(Error::Kind::Connect).with_cause(refused)));
  EXPECT_EQ(e.is_proxy_auth_error(), refused.to_string());
  const qe::Error other(qnproxy::error::Error::http(qnproxy::error::HttpError::code_not_200(502)));
  EXPECT_FALSE(E::connector(qe::Error(Error(Error::Kind::Connect).with_cause(other))).is_proxy_auth_error());
  EXPECT_FALSE(E::http_protocol(407).is_proxy_auth_error());
}

TEST(Redact, BlanksSignaturesEverywhereTheyArePrinted) {
  struct Row {
    std::string in;
    std::string secret;
  } rows[] = {
      {"<Error><Code>SignatureDoesNotMatch</Code><SignatureProvided>abc123sig</SignatureProvided>"
       "<StringToSignBytes>41 57 53</StringToSignBytes><StringToSign>AWS4-HMAC-SHA256\n20261216</StringToSign>"
       "<CanonicalRequest>PUT\n/b/k\nX-Amz-Credential=AKIDSECRET</CanonicalRequest>"
       "<CanonicalRequestBytes>50 55 54</CanonicalRequestBytes></Error>",
       "abc123sig"},
      {"GET /b/k?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIDSECRET%2F2026&X-Amz-Signature=deadbeef00 HTTP/1.1",
       "deadbeef00"},
      {"https://h/c/b?sv=2021&sig=QzAzure%2Bsig%3D&se=2026", "QzAzure%2Bsig%3D"},
      {"x-amz-security-token=TOKENVALUE&Signature=OLDSTYLE", "TOKENVALUE"},
      {"<QueryParameterName>sig</QueryParameterName><QueryParameterValue>QzAzure+sig=</QueryParameterValue>",
       "QzAzure+sig="},
      {"S3ErrorImpl { code: \"AuthenticationFailed\", query_parameter_name: \"sig\", query_parameter_value: "
       "\"QzAzure+sig=\", reason: \"\" }",
       "QzAzure+sig="},
      {"<AuthenticationErrorDetail>The MAC signature found in the HTTP request 'QzAzure+sig=' is not the same as "
       "any computed signature.</AuthenticationErrorDetail>",
       "QzAzure+sig="},
  };
  for (const auto& r : rows) {
    const std::string out = redact::signatures(r.in);
    EXPECT_EQ(out.find(r.secret), std::string::npos) << out;
    EXPECT_NE(out.find(redact::kBlank), std::string::npos) << out;
  }
  EXPECT_EQ(redact::signatures("AKIDSECRET"), "AKIDSECRET");  // nothing marks it
  EXPECT_EQ(redact::signatures("x-amz-signaturex=1&design=2"), "x-amz-signaturex=1&design=2");
  const std::string plain = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
  EXPECT_EQ(redact::signatures(plain), plain);
}

TEST(Redact, S3ErrorFormsHideTheQueryValueButKeepTheRecord) {
  auto d = doc("AuthenticationFailed", "Server failed to authenticate the request.",
               "The MAC signature found in the HTTP request 'QzAzure+sig=' is not the same as any computed signature.");
  d.query_parameter_name = "sig";
  d.query_parameter_value = "QzAzure+sig=";
  const auto e = restsdk::error::Error::s3(403, d);
  EXPECT_EQ(e.to_string().find("QzAzure"), std::string::npos) << e.to_string();
  EXPECT_EQ(e.debug().find("QzAzure"), std::string::npos) << e.debug();
  EXPECT_EQ(e.s3_document()->query_parameter_value, "QzAzure+sig=");
}

}  // namespace
}  // namespace restsdk::error
