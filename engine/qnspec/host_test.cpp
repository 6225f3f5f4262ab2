#include <gtest/gtest.h>

#include "qnspec/host.h"

namespace qnspec {
namespace {

struct Row {
  const char* input;
  std::optional<std::string> expected;
};

TEST(Host, GetHostPortTable) {
  const std::vector<Row> table = {
      {"10.0.0.1:8443", "10.0.0.1:8443"},
      {"10.0.0.1", "10.0.0.1"},
      {"https://10.0.0.1:443/some/path", "10.0.0.1"},
      {"http://10.0.0.1:443", "10.0.0.1:443"},
      {"http://10.0.0.1:80", "10.0.0.1"},
      {"wss://h.example:443", "h.example"},
      {"ftp://h.example:21/f", "h.example"},
      {"https://[::1]:8443/", "[::1]:8443"},
      {"[2001:DB8::1]", "[2001:db8::1]"},
      {"Storage.Example.COM:443", "storage.example.com"},
      {"https://user:pw@h.example:8080/x", "h.example:8080"},
      {"exa mple.com", std::nullopt},
      {"", std::nullopt},
      {"http://", std::nullopt},
      {"h.example:99999", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& row : table) EXPECT_EQ(get_host_port(row.input), row.expected) << row.input;
}

TEST(Host, GetHostnameTable) {
  const std::vector<Row> table = {
      {"https://10.0.0.1:8443/path?q=1", "10.0.0.1"},
      {"/relative/path", std::nullopt},
      {"relative/path", std::nullopt},
      {"10.0.0.1:8443", std::nullopt},
      {"mailto:someone@h.example", std::nullopt},
      {"https://Bucket.S3.Example.com/key?X-Sig=abc", "bucket.s3.example.com"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://1.2.3.256/", std::nullopt},
      {"https://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"https://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"custom://Host.Example:5/x", "Host.Example"},
      {"HTTPS://H.EXAMPLE", "h.example"},
      {"file:///etc/hosts", std::nullopt},
      {"https://h.example%2Ecom/", "h.example.com"},
  };
  for (const auto& row : table) EXPECT_EQ(get_hostname(row.input), row.expected) << row.input;
}

}  // namespace
}  // namespace qnspec

namespace qnspec {
namespace {
TEST(ParseUrl, PortPathAndQuery) {
  struct Row {
    std::string in;
    std::string authority, path, query;
    uint16_t port;
  } rows[] = {
      {"https://Example.TEST:8443/a/b?x=1&y=2#frag", "example.test:8443", "/a/b", "x=1&y=2", 8443},
      {"https://example.test", "example.test", "/", "", 443},
      {"http://[::1]:80/p", "[::1]", "/p", "", 80},
      {"https://127.0.0.1:443?q", "127.0.0.1", "/", "q", 443},
  };
  for (const auto& r : rows) {
    auto u = parse_url(r.in);
    ASSERT_TRUE(u) << r.in;
    EXPECT_EQ(u->authority(), r.authority) << r.in;
    EXPECT_EQ(u->path, r.path) << r.in;
    EXPECT_EQ(u->query.value_or(""), r.query) << r.in;
    EXPECT_EQ(u->port_or_default(), r.port) << r.in;
  }
  EXPECT_EQ(parse_url("https://example.test:8443/a?b")->text(), "https://example.test:8443/a?b");
  EXPECT_FALSE(parse_url("/relative"));
}
}  // namespace
}  // namespace qnspec
