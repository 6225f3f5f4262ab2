#include "qnconnector/nw_interface.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace qnconnector {
namespace {

using infra::net::IpAddr;
using infra::net::SocketAddr;

NWInterface iface(const char* ip, std::string name = "en0", std::string type = "Ethernet") {
  NWInterface n;
  n.name = std::move(name);
  n.if_type = std::move(type);
  n.addr = SocketAddr(*IpAddr::parse(ip), 0);
  return n;
}

TEST(NWInterface, IpHashIsSha1OfTheStandardText) {
  // Digests from Python's hashlib over the texts on the right.
  const struct {
    const char* in;
    const char* hash;
  } rows[] = {
      {"127.0.0.1", "4b84b15bff6ee5796152495a230e45e3d7e947d9"},
      {"::102:304", "9cfd678c1cc06d3f4a40458ea4153e155f4a1281"},             // not ::1.2.3.4
      {"::ffff:1.2.3.4", "abc3377fb6a388cb0fd56eefc5c5833264efa79c"},
      {"2001:db8:0:1:1:1:1:1", "1d74754b2e44ee6d18ac3cb1c5d3567921bb0d85"},  // a single zero field
      {"2001:0:0:1:0:0:0:1", "e0b585935206863edd77a0686b3c85bc6ce0430f"},    // 2001:0:0:1::1
      {"2001:db8:0:0:1:0:0:1", "662f50c63da2da9f3e3adc256db4e896a93320eb"},  // 2001:db8::1:0:0:1
      {"2001:DB8::ABCD", "1fd32e39952c58eb18997b370f6f8eb04d25b021"},        // lower-cased
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(get_ip_hash(*IpAddr::parse(r.in)), r.hash);
  }
}

TEST(NWInterface, UniqueIdWirelessAndDebug) {
  NWInterface v4 = iface("127.0.0.1");
  NWInterface v6 = iface("::1");
  EXPECT_EQ(v4.get_unique_id(), "en0_IPV4_4b84b15bff6ee5796152495a230e45e3d7e947d9");
  EXPECT_EQ(v6.get_unique_id(), "en0_IPV6_363baea9cba210afac6d7a556fca596e30c46333");
  NWInterface other_port = v4;
  other_port.addr.set_port(5555);
  EXPECT_EQ(other_port.get_unique_id(), v4.get_unique_id());

  const struct {
    const char* type;
    bool wireless;
  } types[] = {{"Wireless", true},      {"Wireless 802.11", true}, {"IEEE80211 Wireless", true},
               {"P2P Wireless Ad", true}, {"wireless", false},     {"Ethernet", false},
               {"", false},              {"Wireles", false}};
  for (const auto& t : types) {
    SCOPED_TRACE(t.type);
    NWInterface n = v4;
    n.if_type = t.type;
    EXPECT_EQ(n.is_wireless(), t.wireless);
  }

  NWInterface d = v4;
  d.friendly_name = "Wi-Fi";
  d.connected_wifi_name = "home";
  EXPECT_EQ(d.debug(),
            "NWInterface { ip_hash: \"4b84b15bff6ee5796152495a230e45e3d7e947d9\", port: 0, name: \"en0\", "
            "friendly_name: Some(\"Wi-Fi\"), description: None, connected_wifi_name: \"home\", if_type: \"Ethernet\" }");
  EXPECT_EQ(d.debug().find("127.0.0.1"), std::string::npos);
}

size_t open_fds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(NWInterface, BoundSocketUsesTheInterfaceAddress) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in la{};
  la.sin_family = AF_INET;
  la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t ll = sizeof la;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &ll);

  auto s = iface("127.0.0.2").get_binded_socket();
  ASSERT_TRUE(s) << s.error().debug();
  EXPECT_EQ(s->family, AF_INET);
  // Non-blocking: the connect is in progress or done at once on loopback.
  const int rc = ::connect(s->fd.get(), reinterpret_cast<sockaddr*>(&la), sizeof la);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  const int afd = ::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &pl);
  ASSERT_GE(afd, 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "127.0.0.2");
  ::close(afd);
  ::close(lfd);

  auto v6 = iface("::1").get_binded_socket();
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family, AF_INET6);
}

TEST(NWInterface, BindingToAMissingAddressFailsAndLeavesNoDescriptor) {
  const size_t before = open_fds();
  // A documentation address no interface here holds; binding sends nothing.
  auto s = iface("192.0.2.1").get_binded_socket();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), error::Error::Kind::IO);
  EXPECT_EQ(s.error().io()->kind(), infra::io::ErrorKind::AddrNotAvailable);
  EXPECT_TRUE(s.error().warrants_interface_replace());
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace qnconnector
