#include <gtest/gtest.h>

#include "qnproxy/proxy.h"
#include "qnproxy/target_addr.h"

namespace qnproxy {
namespace {

TEST(TargetAddr, FromStrTable) {
  const struct {
    const char* in;
    const char* debug;  // nullptr: InvalidTarget carrying the input
  } rows[] = {
      {"10.1.2.3:8080", "Ip(10.1.2.3:8080)"},
      {"[::1]:3128", "Ip([::1]:3128)"},
      {"[fe80::1%2]:80", "Ip([fe80::1%2]:80)"},
      {"name:3128", "Domain(\"name\", 3128)"},
      {"name:+80", "Domain(\"name\", 80)"},
      {"name:00080", "Domain(\"name\", 80)"},
      {"name:65535", "Domain(\"name\", 65535)"},
      {":80", "Domain(\"\", 80)"},
      {"010.1.2.3:80", "Domain(\"010.1.2.3\", 80)"},
      {"::1", nullptr},
      {"[::1]", nullptr},
      {"name", nullptr},
      {"a:b:c", nullptr},
      {"name:65536", nullptr},
      {"name:-1", nullptr},
      {"name:", nullptr},
      {"name:+", nullptr},
      {"10.1.2.3:99999", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto t = TargetAddr::from_str(r.in);
    if (!r.debug) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().kind(), error::Error::Kind::InvalidTarget);
      EXPECT_EQ(*t.error().text(), r.in);
      EXPECT_EQ(t.error().to_string(), std::string("Invalid target ") + r.in);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ(t->debug(), r.debug);
  }
}

TEST(TargetAddr, HostPortAndPrintedForm) {
  auto v6 = TargetAddr::from_str("[::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host_port(), std::make_pair(std::string("::1"), uint16_t{443}));
  EXPECT_EQ(v6->to_string(), "[::1]:443");
  auto scoped = TargetAddr::from_str("[fe80::1%2]:80");
  EXPECT_EQ(scoped->host_port().first, "fe80::1");
  auto d = TargetAddr::from_str("proxy.example:+0080");
  EXPECT_EQ(d->to_string(), "proxy.example:80");
  EXPECT_EQ(d->host_port(), std::make_pair(std::string("proxy.example"), uint16_t{80}));
}

TEST(Proxy, DebugFormsNeverShowCredentials) {
  const std::string user = "alice-7Qz", pass = "hunter2-Xk9";
  ProxyInfo info{"proxy.example:3128", qnspec::SecretString(user), qnspec::SecretString(pass), true};
  auto addr = *TargetAddr::from_str("proxy.example:3128");
  auto [tx, rx] = token_channel();

  const Proxy socks4(Proxy::Socks4{addr, qnspec::SecretString(user)});
  const Proxy socks5(Proxy::Socks5{std::nullopt, addr, info});
  const Proxy http(Proxy::Http{tx, addr, info});
  const Proxy none;

  EXPECT_EQ(info.debug(),
            "ProxyInfo { address: \"proxy.example:3128\", user_name: \"SecretString\", password: \"SecretString\", "
            "is_auth: true }");
  EXPECT_EQ(socks4.debug(), "(Type: Socks4, Address: proxy.example:3128, User: SecretString)");
  EXPECT_EQ(socks5.debug(), "(Type: Socks5, Address: proxy.example:3128, proxyinfo: " + info.debug() +
                                ", token_auth_supported: false)");
  EXPECT_EQ(http.debug(), "(Type: Http, Address: proxy.example:3128, proxyinfo: " + info.debug() +
                              ", token_auth_supported: true)");
  EXPECT_EQ(none.debug(), "None");
  for (const auto* p : {&socks4, &socks5, &http}) {
    EXPECT_EQ(p->debug().find(user), std::string::npos);
    EXPECT_EQ(p->debug().find(pass), std::string::npos);
    ASSERT_TRUE(p->addr());
    EXPECT_EQ(*p->addr(), addr);
  }
  EXPECT_FALSE(none.addr());
  // A copied entry feeds the same channel.
  const Proxy copy = http;
  TokenSender s = *copy.http()->token_sender;
  ASSERT_TRUE(s.try_send(ProxyAuthToken::make(Tokentype::krb_negotiate(), "a").first));
  EXPECT_EQ(rx.len(), 1u);
}

}  // namespace
}  // namespace qnproxy
