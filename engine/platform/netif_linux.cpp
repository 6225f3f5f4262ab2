#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "platform/netif.h"

namespace engine_platform::netif {

uint32_t bsd_flags_from_linux(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_RUNNING) out |= kFlagRunning;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  return out;
}

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string type_from_arphrd(int t) {
  switch (t) {
    case ARPHRD_ETHER: return "Ethernet";
    case ARPHRD_LOOPBACK: return "Loopback";
    case ARPHRD_PPP: return "PPP";
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE: return "Tunnel";
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return "Wireless 802.11";
    case ARPHRD_NONE: return "None";
    default: return "Other";
  }
}

uint8_t prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  return static_cast<uint8_t>(bits);
}

// Interfaces carrying an up, non-reject route to 0/0 (IPv4) or ::/0 (IPv6).
std::set<std::string> default_route_interfaces(const std::string& proc_net) {
  std::set<std::string> out;
  std::ifstream v4(proc_net + "/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream ls(line);
    std::string iface, dest, gw, mask;
    unsigned flags = 0;
    int refcnt, use, metric;
    ls >> iface >> dest >> gw >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask;
    if (ls && dest == "00000000" && mask == "00000000" && (flags & 0x1) && !(flags & 0x200)) out.insert(iface);
  }
  std::ifstream v6(proc_net + "/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream ls(line);
    std::string dest, dlen, src, slen, next, metric, ref, use, flags_hex, iface;
    ls >> dest >> dlen >> src >> slen >> next >> metric >> ref >> use >> flags_hex >> iface;
    if (!ls) continue;
    const unsigned flags = static_cast<unsigned>(std::stoul(flags_hex, nullptr, 16));
    if (dest == std::string(32, '0') && dlen == "00" && (flags & 0x1) && !(flags & 0x200) && iface != "lo")
      out.insert(iface);
  }
  return out;
}

}  // namespace

infra::Expected<std::vector<InterfaceInfo>, infra::io::Error> LinuxInterfaceEnumerator::list() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return infra::unexpected(infra::io::Error::last_os_error());
  std::map<std::string, InterfaceInfo> by_name;
  std::map<std::string, int> hw_type;
  std::vector<std::string> order;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto [it, fresh] = by_name.try_emplace(a->ifa_name);
    InterfaceInfo& info = it->second;
    if (fresh) {
      order.push_back(a->ifa_name);
      info.name = a->ifa_name;
      info.index = ::if_nametoindex(a->ifa_name);
      info.flags = bsd_flags_from_linux(a->ifa_flags);
    }
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      hw_type[info.name] = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_hatype;
      continue;
    }
    auto sa = infra::net::SocketAddr::from_sockaddr(a->ifa_addr);
    if (!sa) continue;
    IfAddr ia{sa->ip(), prefix_of(a->ifa_netmask)};
    (sa->is_v4() ? info.ipv4 : info.ipv6).push_back(ia);
  }
  ::freeifaddrs(head);

  const auto defaults = default_route_interfaces(proc_net_);
  std::vector<InterfaceInfo> out;
  for (const auto& name : order) {
    InterfaceInfo info = std::move(by_name[name]);
    const std::string dir = sysfs_net_ + "/" + name;
    if (exists(dir + "/wireless") || exists(dir + "/phy80211")) {
      info.type_name = "Wireless 802.11";
    } else if (auto t = hw_type.find(name); t != hw_type.end()) {
      info.type_name = type_from_arphrd(t->second);
    } else {
      info.type_name = (info.flags & kFlagLoopback) ? "Loopback" : "Other";
    }
    info.is_physical = exists(dir + "/device");
    info.is_default = defaults.count(name) > 0;
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

namespace {
std::mutex g_mu;
std::shared_ptr<InterfaceEnumerator> g_enum;
}  // namespace

std::shared_ptr<InterfaceEnumerator> enumerator() {
  std::lock_guard lk(g_mu);
  if (!g_enum) g_enum = std::make_shared<LinuxInterfaceEnumerator>();
  return g_enum;
}

void set_enumerator(std::shared_ptr<InterfaceEnumerator> e) {
  std::lock_guard lk(g_mu);
  g_enum = std::move(e);
}

}  // namespace engine_platform::netif
