#include "infra/net_addr.h"

#include <gtest/gtest.h>

namespace infra::net {
namespace {

TEST(NetAddr, Ipv6TextFollowsRfc5952) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"::102:304", "::102:304"},  // glibc's inet_ntop writes ::1.2.3.4
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero field stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of two equal runs
      {"2001:DB8::ABCD", "2001:db8::abcd"},             // lower case
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto ip = IpAddr::parse(r.in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), r.out);
  }
}

TEST(NetAddr, SocketAddressNotation) {
  const struct {
    const char* in;
    const char* printed;  // nullptr: not a socket address
  } rows[] = {
      {"10.1.2.3:8080", "10.1.2.3:8080"},
      {"[::1]:3128", "[::1]:3128"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"10.1.2.3:0080", "10.1.2.3:80"},
      {"010.1.2.3:80", nullptr},
      {"10.1.2.3:65536", nullptr},
      {"10.1.2.3:+80", nullptr},
      {"10.1.2.3", nullptr},
      {"::1:443", nullptr},
      {"[::1]", nullptr},
      {"[::1]:", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"[fe80::1%x]:80", nullptr},
      {"256.1.2.3:80", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto sa = SocketAddr::parse(r.in);
    if (!r.printed) {
      EXPECT_FALSE(sa);
      continue;
    }
    ASSERT_TRUE(sa);
    EXPECT_EQ(sa->to_string(), r.printed);
  }
}

}  // namespace
}  // namespace infra::net
