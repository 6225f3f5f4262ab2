#include "qnconnector/client/message.h"

#include <gtest/gtest.h>

#include "qnconnector/client/client.h"

namespace qnconnector::client {
namespace {

TEST(HeaderMap, NamesLowerCaseRepeatsInOrderSensitiveHidden) {
  HeaderMap h;
  EXPECT_TRUE(h.append("X-Token", "secret", true));
  EXPECT_TRUE(h.append("Accept", "a"));
  EXPECT_TRUE(h.append("accept", "b"));
  EXPECT_EQ(h.fields()[0].name, "x-token");
  EXPECT_EQ(h.get("ACCEPT"), "a");
  EXPECT_EQ(h.get_all("accept"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(h.debug(), R"({"x-token": Sensitive, "accept": "a", "accept": "b"})");
  EXPECT_TRUE(h.insert("accept", "c"));
  EXPECT_EQ(h.get_all("accept"), (std::vector<std::string_view>{"c"}));
  EXPECT_FALSE(h.append("bad name", "v"));
  EXPECT_FALSE(h.append("x", std::string_view("a\0b", 3)));
  EXPECT_EQ(h.size(), 2u);
}

TEST(RequestBuilder, FirstBadInputIsTheError) {
  struct Case {
    std::string method, uri, name, value;
    std::string cause;  // empty: builds
  } cases[] = {
      {"GET", "https://example.test/a?b=1", "x-a", "1", ""},
      {"GET", "https://example.test/", "x-a", "one\r\ntwo", "failed to parse header value"},
      {"GET", "https://example.test/", "x-a", "one\ntwo", "failed to parse header value"},
      {"GET", "https://example.test/", "x a", "1", "invalid HTTP header name"},
      {"GET", "/relative/path", "x-a", "1", "invalid uri character or not an absolute URI"},
      {"GET", "ftp://example.test/", "x-a", "1", "unsupported URI scheme"},
      {"GE T", "https://example.test/", "x-a", "1", "invalid HTTP method"},
  };
  for (const auto& c : cases) {
    auto r = RequestBuilder(c.method, c.uri).header(c.name, c.value).build();
    if (c.cause.empty()) {
      ASSERT_TRUE(r) << c.uri;
      EXPECT_EQ(r->uri(), "https://example.test/a?b=1");
      EXPECT_EQ(r->target(), "/a?b=1");
    } else {
      ASSERT_FALSE(r) << c.uri << " " << c.value;
      EXPECT_EQ(r.error().kind(), Error::Kind::InvalidRequest);
      EXPECT_EQ(r.error().cause_text(), c.cause);
    }
  }
}

TEST(Body, SharedNotCopied) {
  auto bytes = std::make_shared<const std::vector<uint8_t>>(1000, uint8_t{7});
  Body a = Body::shared(bytes);
  Body b = a;
  EXPECT_EQ(a.data(), bytes->data());
  EXPECT_TRUE(b.same_bytes(a));
  auto r = RequestBuilder("PUT", "https://h.test/x").body(a).build();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.data(), bytes->data());
}

TEST(Sizes, PayloadEstimates) {
  // 40-character absolute URI, two fields of 10 and 20 bytes, no body: 40 + 30 + 0 + 3.
  const std::string uri = "https://example.test/abcdefghijklmnopqrs";
  ASSERT_EQ(uri.size(), 40u);
  auto r = RequestBuilder("GET", uri).header("abcde", "12345").header("abcdefghij", "1234567890").build();
  ASSERT_TRUE(r);
  auto c = Client::builder().build(std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->calculate_request_size(*r), 73u);
  EXPECT_EQ(Client::calculate_headers_size(r->headers), 30u);
  Response resp;
  resp.headers.append("content-type", "ab");  // 12 + 2
  EXPECT_EQ(c->calculate_response_size(resp), 17u);  // chunked or no declared length
  auto s = c->http_stats();
  EXPECT_EQ(s.free_slots, Builder::kMaxSlots);
  EXPECT_EQ(s.request_bytes, 0u);
  c->add_data_sizes(73, 1017);
  s = c->http_stats();
  EXPECT_EQ(s.request_bytes, 73u);
  EXPECT_EQ(s.response_bytes, 1017u);
}

}  // namespace
}  // namespace qnconnector::client
