#include "platform/netif.h"

#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace engine_platform::netif {
namespace {

TEST(Netif, FlagsMapByName) {
  const struct {
    unsigned linux_flags;
    uint32_t bsd;
  } rows[] = {
      {IFF_UP | IFF_RUNNING, kFlagUp | kFlagRunning},
      {IFF_MULTICAST, 0x8000},
      {0x8000 /* IFF_DYNAMIC */, 0},
      {IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, 0x1 | 0x2 | 0x40 | 0x8000},
      {IFF_LOOPBACK | IFF_POINTOPOINT, 0x8 | 0x10},
      {IFF_PROMISC | IFF_NOARP | IFF_ALLMULTI, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.linux_flags);
    EXPECT_EQ(bsd_flags_from_linux(r.linux_flags), r.bsd);
  }
}

TEST(Netif, LoopbackOnTheHost) {
  auto list = LinuxInterfaceEnumerator().list();
  ASSERT_TRUE(list) << list.error().debug();
  const InterfaceInfo* lo = nullptr;
  for (const auto& i : *list)
    if (i.name == "lo") lo = &i;
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->index, if_nametoindex("lo"));
  EXPECT_EQ(lo->type_name, "Loopback");
  EXPECT_EQ(lo->flags & (kFlagUp | kFlagLoopback | kFlagRunning), kFlagUp | kFlagLoopback | kFlagRunning);
  EXPECT_FALSE(lo->friendly_name);
  EXPECT_FALSE(lo->description);
  EXPECT_FALSE(lo->is_physical);
  ASSERT_FALSE(lo->ipv4.empty());
  EXPECT_EQ(lo->ipv4[0].ip.to_string(), "127.0.0.1");
  EXPECT_EQ(lo->ipv4[0].prefix_len, 8);
}

TEST(Netif, FakeGivesItsRowsOrItsError) {
  InterfaceInfo en0;
  en0.index = 4;
  en0.name = "en0";
  en0.type_name = "Wireless 802.11";
  en0.flags = kFlagUp | kFlagRunning | kFlagMulticast;
  en0.ipv4 = {{*infra::net::IpAddr::parse("127.0.0.2"), 8}};
  auto fake = std::make_shared<FakeInterfaceEnumerator>(std::vector<InterfaceInfo>{en0});
  set_enumerator(fake);
  auto list = enumerator()->list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ipv4[0].ip.to_string(), "127.0.0.2");
  fake->fail_with(infra::io::Error::from_errno(EACCES));
  EXPECT_FALSE(enumerator()->list());
  set_enumerator(nullptr);
  ASSERT_TRUE(enumerator()->list());  // back to the real list
}

std::string summary(const std::vector<InterfaceInfo>& list) {
  std::string s;
  for (const auto& i : list) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "%x", i.flags);
    s += i.name + "|" + i.type_name + "|" + flags + "|";
    for (const auto& a : i.ipv4) s += a.ip.to_string() + "/" + std::to_string(a.prefix_len) + ",";
    s += "|";
    for (const auto& a : i.ipv6) s += a.ip.to_string() + "/" + std::to_string(a.prefix_len) + ",";
    s += std::string("|") + (i.is_default ? "default" : "-") + "|" + (i.is_physical ? "physical" : "-") + "|" +
         (i.index > 0 ? "indexed" : "noindex") + "\n";
  }
  return s;
}

// Runs in a child with its own network and mount namespaces: a fresh sysfs shows only
// this namespace's interfaces; a veth pair with addresses and default routes.
int child_list(int out_fd) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return 77;
  const char* cmds[] = {
      "/usr/sbin/ip link add vq0 type veth peer name vq1",
      "/usr/sbin/ip link set lo up",
      "/usr/sbin/ip link set vq0 up",
      "/usr/sbin/ip link set vq1 up",
      "/usr/sbin/ip addr add 10.200.0.1/24 dev vq0",
      "/usr/sbin/ip -6 addr add fd00:1::1/64 dev vq0 nodad",
      "/usr/sbin/ip route add default via 10.200.0.2 dev vq0",
      "/usr/sbin/ip -6 route add default via fd00:1::2 dev vq0",
  };
  for (const char* c : cmds)
    if (std::system((std::string(c) + " 2>/dev/null").c_str()) != 0) return 78;
  auto list = LinuxInterfaceEnumerator().list();
  if (!list) return 79;
  const std::string s = summary(*list);
  return ::write(out_fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) ? 0 : 80;
}

TEST(Netif, VethPairInItsOwnNamespace) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    ::_exit(child_list(p[1]));
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create network and mount namespaces (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "veth set-up or listing failed";
  // vq0: UP|BROADCAST|RUNNING|MULTICAST (0x8043), addresses with prefixes, both default
  // routes; no device behind it. vq1 has only its link-local address and no route.
  EXPECT_NE(out.find("vq0|Ethernet|8043|10.200.0.1/24,|fd00:1::1/64,fe80::"), std::string::npos) << out;
  EXPECT_NE(out.find("/64,|default|-|indexed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("vq1|Ethernet|8043||fe80::"), std::string::npos) << out;
  EXPECT_NE(out.find("lo|Loopback|49|127.0.0.1/8,|::1/128,|-|-|indexed\n"), std::string::npos) << out;
  const auto vq1 = out.substr(out.find("vq1|"));
  EXPECT_NE(vq1.find("/64,|-|-|indexed\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace engine_platform::netif
