// Interface refresh and SSID reading against the fake interface list, the table-driven
// Wi-Fi client and shell scripts standing in for sw_vers and networksetup. Runs in a
// process of its own: the runtime has one worker, and the process-wide values are reset
// between tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "infra/test_util.h"
#include "platform/netif.h"
#include "platform/programs.h"
#include "platform/wifi.h"
#include "restsdk/network_filter.h"
#include "restsdk/nw_refresh.h"

namespace fs = std::filesystem;
namespace netif = engine_platform::netif;
namespace programs = engine_platform::programs;
namespace wifi = engine_platform::wifi;
using namespace restsdk::nwrefresh_utils;
using restsdk::error::Error;
using K = Error::Kind;

namespace {

constexpr uint32_t kUR = netif::kFlagUp | netif::kFlagRunning;

const infra::runtime::SpannedRuntime& rt() {
  static const infra::runtime::SpannedRuntime r = [] {
    auto x = infra::runtime::get_runtime(1, 4, {});
    if (!x) std::abort();
    return std::move(*x);
  }();
  return r;
}

netif::InterfaceInfo row(uint32_t index, std::string name, std::string type, uint32_t flags,
                         std::vector<std::string> v4 = {}, std::vector<std::string> v6 = {},
                         std::optional<std::string> friendly = std::nullopt,
                         std::optional<std::string> desc = std::nullopt) {
  netif::InterfaceInfo i;
  i.index = index;
  i.name = std::move(name);
  i.type_name = std::move(type);
  i.flags = flags;
  i.friendly_name = std::move(friendly);
  i.description = std::move(desc);
  for (auto& a : v4) i.ipv4.push_back({*infra::net::IpAddr::parse(a), 24});
  for (auto& a : v6) i.ipv6.push_back({*infra::net::IpAddr::parse(a), 64});
  return i;
}

NetworkFilterParams filter(std::vector<std::string> black, std::vector<std::string> white, bool unlisted,
                           uint32_t ssid_timeout = 2000) {
  return NetworkFilterParams{std::move(black), std::move(white), unlisted, ssid_timeout};
}

std::vector<std::string> matches(const std::vector<std::string>& lines, const std::string& needle,
                                 const std::string& field) {
  std::vector<std::string> out;
  const std::regex re(field + "=\"([^\"]*)\"");
  for (const auto& l : lines) {
    if (l.find(needle) == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(l, m, re)) out.push_back(m[1]);
  }
  return out;
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "velmar-nwrefresh-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  // A script that appends one line to <name>.runs each time it runs, then runs body.
  std::string script(const std::string& name, const std::string& body) const {
    const auto p = path / name;
    std::ofstream(p) << "#!/bin/sh\necho run >> '" << (path / (name + ".runs")).string() << "'\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  int runs(const std::string& name) const {
    std::ifstream in(path / (name + ".runs"));
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
};

class NwRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)rt();
    testing_::reset_process_state();
    programs::reset_paths();
    wifi::set_client(std::make_shared<wifi::FakeWifiClient>(std::map<std::string, std::string>{}));
    fake_ = std::make_shared<netif::FakeInterfaceEnumerator>(std::vector<netif::InterfaceInfo>{});
    netif::set_enumerator(fake_);
  }
  void TearDown() override {
    netif::set_enumerator(nullptr);
    wifi::set_client(nullptr);
    programs::reset_paths();
    testing_::reset_process_state();
  }
  infra::Expected<qnconnector::NWInterface, Error> fetch(const NWRefreshInterfaces& r, uint64_t seq = 7) {
    return infra::testing::block_on(rt(), r.fetch_new_interface(seq));
  }
  std::shared_ptr<netif::FakeInterfaceEnumerator> fake_;
};

TEST(NetworkFilter, NameMatching) {
  const struct {
    std::vector<std::string> list;
    std::string text;
    bool listed;
  } cases[] = {
      {{"wi"}, "Wi-Fi", true},
      {{"WI-FI"}, "wi-fi 2", true},
      {{"ÄRGER"}, "Büro ärger-lan", true},  // full Unicode lower-casing
      {{"ΣΑΣ"}, "σας", true},
      {{"eth1"}, "eth0", false},
      {{}, "anything", false},
      {{""}, "anything", true},
      {{"x", "th0"}, "eth0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_name_listed(c.list, c.text), c.listed) << c.text;

  InterfaceWithSSID i{row(1, "en0", "Wireless 802.11", kUR, {}, {}, "Wi-Fi", "AirPort"), "Home Net"};
  EXPECT_TRUE(is_adapter_blacklisted(filter({"airport"}, {}, false), i));
  EXPECT_TRUE(is_adapter_blacklisted(filter({"home"}, {}, false), i));
  EXPECT_FALSE(is_adapter_blacklisted(filter({"en1"}, {}, false), i));
  EXPECT_TRUE(is_adapter_whitelisted(filter({}, {"home net"}, false), i));
  EXPECT_FALSE(is_adapter_whitelisted(filter({}, {"office"}, false), i));
  EXPECT_TRUE(is_adapter_whitelisted(filter({}, {}, true), i));
  i.ssid.clear();  // an unknown SSID matches nothing, not everything
  EXPECT_FALSE(is_adapter_whitelisted(filter({}, {"home"}, false), i));
}

TEST(NetworkFilter, EmptyEntriesOnTakeOver) {
  infra::testing::LogCapture cap("warn");
  const auto f = take_over_filter(filter({"", "eth"}, {"", "wlan", ""}, false));
  EXPECT_EQ(f.nwblacklist, (std::vector<std::string>{"", "eth"}));
  EXPECT_EQ(f.nwwhitelist, (std::vector<std::string>{"wlan"}));
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("list=\"black_list\" empty_entries=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("list=\"white_list\" empty_entries=2"), std::string::npos) << lines[1];
  infra::testing::LogCapture quiet("warn");
  (void)take_over_filter(filter({"a"}, {"b"}, false));
  EXPECT_TRUE(quiet.lines().empty());
}

// What reaches the bind stage (TEST-NET addresses never bind here, so every admitted
// candidate logs "Failed to bind" in the order tried).
TEST_F(NwRefresh, FilterTable) {
  wifi::set_client(std::make_shared<wifi::FakeWifiClient>(std::map<std::string, std::string>{{"wlan0", "Office Net"}}));
  const auto lo = row(1, "lo", "Loopback", kUR | netif::kFlagLoopback, {"192.0.2.1"});
  const auto down = row(2, "eth9", "Ethernet", netif::kFlagUp, {"192.0.2.2"});
  const auto wifi_eth = row(3, "en0", "Ethernet", kUR, {"192.0.2.3"}, {}, "Wi-Fi Dock");
  const auto eth = row(4, "en1", "Ethernet", kUR, {"192.0.2.4"});
  const auto wlan = row(5, "wlan0", "Wireless 802.11", kUR, {"192.0.2.5"});
  const struct {
    std::string name;
    std::vector<netif::InterfaceInfo> rows;
    NetworkFilterParams f;
    K kind;
    std::vector<std::string> tried;
    std::string logged;
  } cases[] = {
      {"loopback and not running", {lo, down}, filter({}, {}, true), K::NWInterfaceUnavailable, {},
       "No running network interfaces available"},
      {"wi excludes Wi-Fi", {wifi_eth, eth}, filter({"wi"}, {}, true), K::NWInterfaceUnavailable, {"en1"}, ""},
      {"empty black entry", {wifi_eth, eth}, filter({""}, {}, true), K::NWInterfaceBlacklisted, {},
       "Available NWInterface blacklisted"},
      {"empty white list", {wifi_eth, eth}, filter({}, {}, false), K::NWInterfaceWhitelisted, {},
       "Available NWInterface removed because of whitelist"},
      {"empty white entry dropped", {wifi_eth, eth}, filter({}, {""}, false), K::NWInterfaceWhitelisted, {},
       "Available NWInterface removed because of whitelist"},
      {"white entry equal to SSID", {eth, wlan}, filter({}, {"Office Net"}, false), K::NWInterfaceUnavailable,
       {"wlan0"}, ""},
      {"SSID on the black list", {eth, wlan}, filter({"office"}, {}, true), K::NWInterfaceUnavailable, {"en1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->set_rows(c.rows);
    infra::testing::LogCapture cap("debug");
    NWRefreshInterfaces r(c.f, qnconnector::client::Client::builder());
    auto got = fetch(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    const auto lines = cap.lines();
    EXPECT_EQ(matches(lines, "status=\"Failed to bind\"", "interface_name"), c.tried);
    if (!c.logged.empty()) {
      EXPECT_EQ(count_lines(lines, c.logged), 1u);
    }
  }
}

TEST_F(NwRefresh, CandidatesPerAddressIPv4First) {
  fake_->set_rows({row(1, "en0", "Ethernet", kUR, {"0.0.0.0", "127.0.0.2", "224.0.0.1", "192.0.2.7"},
                       {"::", "::1", "ff02::1", "2001:db8::7", "fe80::7"})});
  infra::testing::LogCapture cap("debug");
  NWRefreshInterfaces r(filter({}, {}, true), qnconnector::client::Client::builder());
  auto got = fetch(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::NWInterfaceUnavailable);
  const auto lines = cap.lines();
  const auto v4 = "en0_IPV4_" + qnconnector::get_ip_hash(*infra::net::IpAddr::parse("192.0.2.7"));
  const auto v6a = "en0_IPV6_" + qnconnector::get_ip_hash(*infra::net::IpAddr::parse("2001:db8::7"));
  const auto v6b = "en0_IPV6_" + qnconnector::get_ip_hash(*infra::net::IpAddr::parse("fe80::7"));
  const std::string summary = "netdev_interfaces_count=1 eligible_interface_count=3 after_tried_filter=3 "
                              "tried_list_count=0 available_interfaces_ids=[\"" + v4 + "\", \"" + v6a + "\", \"" +
                              v6b + "\"]";
  EXPECT_EQ(count_lines(lines, summary), 1u);
  EXPECT_EQ(matches(lines, "status=\"Failed to bind\"", "interface_name"),
            (std::vector<std::string>{"en0", "en0", "en0"}));
  for (const auto& l : lines)
    for (const char* clear : {"192.0.2.7", "2001:db8::7", "fe80::7"}) EXPECT_EQ(l.find(clear), std::string::npos) << l;
}

TEST_F(NwRefresh, FirstListingDumpsAtInfoWithDigestsOnly) {
  auto i = row(4, "en0", "Wireless 802.11", kUR | netif::kFlagBroadcast | netif::kFlagMulticast, {"192.0.2.10"},
               {"2001:db8::10"}, "Wi-Fi");
  i.is_default = true;
  i.is_physical = true;
  fake_->set_rows({i});
  const std::string golden =
      "Interface:\n\tIndex: 4\n\tName: en0\n\tFriendly Name: Some(\"Wi-Fi\")\n\tDescription: None\n"
      "\tType: Wireless 802.11\n\tFlags: 32835\n\t\tis UP true\n\t\tis LOOPBACK false\n\t\tis MULTICAST true\n"
      "\t\tis BROADCAST true\n\t\tis POINT TO POINT false\n\t\tis TUN false\n\t\tis RUNNING true\n"
      "\t\tis PHYSICAL true\n\tIPv4 hashes: [\"" +
      qnconnector::get_ip_hash(*infra::net::IpAddr::parse("192.0.2.10")) + "\"] | IPv6 hashes: [\"" +
      qnconnector::get_ip_hash(*infra::net::IpAddr::parse("2001:db8::10")) + "\"]\nDefault: true";
  EXPECT_EQ(netdev_dump(i), golden);
  auto tun = row(9, "utun0", "", kUR | netif::kFlagPointToPoint);
  EXPECT_NE(netdev_dump(tun).find("\t\tis TUN true\n"), std::string::npos);

  NWRefreshInterfaces r(filter({}, {}, true), qnconnector::client::Client::builder());
  {
    infra::testing::LogCapture cap("info");
    (void)fetch(r);
    const auto lines = cap.lines();
    EXPECT_EQ(count_lines(lines, golden), 1u);
    for (const auto& l : lines) EXPECT_EQ(l.find("192.0.2.10"), std::string::npos) << l;
  }
  infra::testing::LogCapture cap("info");
  (void)fetch(r);
  EXPECT_EQ(count_lines(cap.lines(), "Interface:"), 0u);  // later listings go to debug
}

TEST_F(NwRefresh, ReportsThatDoNotOrCannotReplace) {
  fake_->set_rows({row(1, "eth9", "Ethernet", netif::kFlagUp, {"192.0.2.2"})});
  auto b = qnconnector::client::Client::builder();
  auto built = b.build_multiple(std::nullopt);
  ASSERT_TRUE(built);
  auto list = std::make_shared<ClientList>();
  list->clients = *built;
  const auto before = list->clients;
  NWRefreshInterfaces r(filter({}, {}, true), b);

  infra::testing::LogCapture cap("debug");
  infra::testing::block_on(rt(), r.report_error_for_interface(Error::http_protocol(503), "en0_IPV4_x", list, "meta", 3));
  EXPECT_TRUE(r.tried_list().empty());
  const auto warranted = Error::connector(qnconnector::error::Error::target_not_reachable("no route"));
  infra::testing::block_on(rt(), r.report_error_for_interface(warranted, "en0_IPV4_x", list, "data", 4));
  // No running interface: the replacement fails, the tried list starts over, the pool stays.
  EXPECT_TRUE(r.tried_list().empty());
  EXPECT_EQ(list->clients, before);
  const auto lines = cap.lines();
  EXPECT_EQ(count_lines(lines, "client=\"meta\" replace_interface=\"skip\""), 1u);
  EXPECT_EQ(count_lines(lines, "warrants_replace=false"), 1u);
  EXPECT_EQ(count_lines(lines, "client=\"data\" replace_interface=\"start\""), 1u);
  EXPECT_EQ(count_lines(lines, "replace_interface=\"fail\""), 1u);
}

// Run alone (as CTest runs it) there is no runtime and the report runs in place; after
// other tests it runs as a runtime task. Either way it ends with the same outcome.
TEST(NwRefreshPlainCall, ReportStartedFromAPlainCall) {
  testing_::reset_process_state();
  netif::set_enumerator(std::make_shared<netif::FakeInterfaceEnumerator>(std::vector<netif::InterfaceInfo>{}));
  auto b = qnconnector::client::Client::builder();
  auto built = b.build_multiple(std::nullopt);
  ASSERT_TRUE(built);
  auto list = std::make_shared<ClientList>();
  list->clients = *built;
  infra::testing::LogCapture cap("info");
  {
    auto r = std::make_shared<const NWRefreshInterfaces>(filter({}, {}, true), b);
    start_report_error_for_interface(r, Error::connector(qnconnector::error::Error::target_not_reachable("x")), "en0_x",
                                     list, "meta", 1);
  }  // the report owns the refresh from here on
  infra::testing::eventually([&] { return count_lines(cap.lines(), "replace_interface=\"fail\"") == 1; });
  EXPECT_EQ(count_lines(cap.lines(), "No running network interfaces available"), 1u);
  EXPECT_EQ(list->clients, *built);
  netif::set_enumerator(nullptr);
}

// --- SSID reading ---

class Ssid : public NwRefresh {
 protected:
  void use(const std::string& sw_vers, const std::string& networksetup) {
    auto p = programs::default_paths();
    p.sw_vers = sw_vers;
    p.networksetup = networksetup;
    programs::set_paths(p);
  }
  std::string read(const std::string& name, uint32_t timeout_ms = 5000) {
    return infra::testing::block_on(rt(), NWRefreshInterfaces::get_connected_wifi_name_with_timeout(name, timeout_ms, 9));
  }
  TempDir d;
};

TEST_F(Ssid, VersionPicksTheReader) {
  wifi::set_client(std::make_shared<wifi::FakeWifiClient>(std::map<std::string, std::string>{{"en0", "CW Net"}}));
  const std::string ns = d.script("networksetup", "printf 'Current Wi-Fi Network: NS Net\\n'");
  const struct {
    std::string sw_vers;  // script body; empty: the Linux version source
    MacosVersion version;
    std::string ssid;
  } cases[] = {
      {"echo 14.6.1", {14, 6}, "NS Net"},
      {"echo 15.0", {15, 0}, "CW Net"},
      {"echo 26", {26, 0}, "CW Net"},
      {"echo 13.x.1", {13, 0}, "NS Net"},
      {"echo +12.4", {12, 4}, "NS Net"},
      {"echo 99999999999.1", {0, 1}, "NS Net"},
      {"echo 14.6; exit 1", {0, 0}, "NS Net"},
      {"", {15, 0}, "CW Net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sw_vers);
    testing_::reset_process_state();
    use(c.sw_vers.empty() ? "" : d.script("sw_vers", c.sw_vers), ns);
    EXPECT_EQ(read("en0"), c.ssid);
    EXPECT_EQ(macos_version(), c.version);
  }
  infra::testing::LogCapture cap("debug");
  EXPECT_EQ(read("en7"), "");  // a name the Wi-Fi client does not know
  EXPECT_EQ(count_lines(cap.lines(), "method=\"corewlan\" interface_name=\"en7\" ssid=\"\""), 1u);
}

TEST_F(Ssid, NetworksetupOutputs) {
  use(d.script("sw_vers", "echo 14.6"), "");
  const struct {
    std::string body;
    std::string ssid;
  } cases[] = {
      {"printf 'Current Wi-Fi Network: My Net\\n'", "My Net"},
      {"printf '  Current Wi-Fi Network:   A  B \\n\\n'", "A  B"},
      {"printf 'Current Wi-Fi Network: caf\\351'", "caf\xEF\xBF\xBD"},
      {"echo 'You are not associated with an AirPort network.'", ""},
      {"printf 'current wi-fi network: lower'", ""},
      {"echo 'Current Wi-Fi Network: Fails'; exit 1", ""},
      // the interface name is one argument of its own
      {"[ \"$#\" = 2 ] && [ \"$1\" = -getairportnetwork ] && [ \"$2\" = 'en 0;x' ] && echo 'Current Wi-Fi Network: ok'",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto p = programs::paths();
    p.networksetup = d.script("networksetup", c.body);
    programs::set_paths(p);
    EXPECT_EQ(read(c.ssid == "ok" ? "en 0;x" : "en0"), c.ssid);
  }
  infra::testing::LogCapture cap("debug");
  auto p = programs::paths();
  p.networksetup = d.script("networksetup", "exit 3");
  programs::set_paths(p);
  EXPECT_EQ(read("en0"), "");
  EXPECT_EQ(count_lines(cap.lines(), "method=\"networksetup\" interface_name=\"en0\" output_status=3"), 1u);
  p.networksetup = (d.path / "absent").string();
  programs::set_paths(p);
  EXPECT_EQ(read("en0"), "");
  EXPECT_EQ(count_lines(cap.lines(), "Error while fetching connected wifi name for en0 : "), 1u);
  EXPECT_FALSE(SSID_DETECTION_DISABLED.load());  // failures are not time-outs
}

TEST_F(Ssid, TimeOutSwitchesDetectionOff) {
  use(d.script("sw_vers", "echo 14.6"), d.script("networksetup", "sleep 2; echo 'Current Wi-Fi Network: late'"));
  infra::testing::LogCapture cap("debug");
  EXPECT_EQ(read("en0", 200), "");
  EXPECT_TRUE(SSID_DETECTION_DISABLED.load());
  auto lines = cap.lines();
  EXPECT_EQ(count_lines(lines, "timeout=200ms status=\"start\""), 1u);
  EXPECT_EQ(count_lines(lines, "op=\"get_connected_wifi_name_with_timeout\" seq_id=9 interface_name=\"en0\" error="), 1u);
  EXPECT_EQ(read("en0", 5000), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(d.runs("networksetup"), 1);  // the second call started nothing
  lines = cap.lines();
  EXPECT_EQ(count_lines(lines, "status=\"SSID_DETECTION_DISABLED\""), 1u);
}

TEST_F(Ssid, ZeroTimeOutMeansThirtySeconds) {
  use(d.script("sw_vers", "echo 14.6"), d.script("networksetup", "echo 'Current Wi-Fi Network: fast'"));
  infra::testing::LogCapture cap("info");
  EXPECT_EQ(read("en0", 0), "fast");
  const auto lines = cap.lines();
  EXPECT_EQ(count_lines(lines, "timeout=30s status=\"start\""), 1u);
  EXPECT_EQ(count_lines(lines, "interface_name=\"en0\" ssid=\"fast\""), 1u);
}

TEST_F(Ssid, DecoysOnThePathNeverRun) {
  TempDir decoy;
  const std::string marker = (decoy.path / "ran").string();
  for (const char* n : {"sw_vers", "networksetup", "iw"}) decoy.script(n, "touch '" + marker + "'; echo 14.1");
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (decoy.path.string() + ":" + old_path).c_str(), 1);
  read("en0");  // the Linux table: no sw_vers at all
  use(d.script("sw_vers", "echo 14.6"), d.script("networksetup", "echo 'Current Wi-Fi Network: real'"));
  testing_::reset_process_state();
  const std::string got = read("en0");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(got, "real");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Ssid, VersionReadOnceUnderConcurrentFirstUse) {
  use(d.script("sw_vers", "sleep 0.3; echo 14.2"), "");
  std::vector<std::future<MacosVersion>> all;
  for (int i = 0; i < 8; ++i) all.push_back(std::async(std::launch::async, [] { return macos_version(); }));
  for (auto& f : all) EXPECT_EQ(f.get(), (MacosVersion{14, 2}));
  EXPECT_EQ(d.runs("sw_vers"), 1);
  EXPECT_EQ(macos_version(), (MacosVersion{14, 2}));
  EXPECT_EQ(d.runs("sw_vers"), 1);
}

// The Wi-Fi client answers only once another task of the one-worker runtime has run:
// a refresh that held the worker while waiting for it would time out instead.
class GatedWifi : public wifi::WifiClient {
 public:
  std::optional<std::string> ssid(const std::string&) override {
    entered = true;
    gate.get_future().wait();
    return "Gated";
  }
  std::promise<void> gate;
  std::atomic<bool> entered{false};
};

TEST_F(NwRefresh, SsidWaitHoldsNoWorker) {
  auto gated = std::make_shared<GatedWifi>();
  wifi::set_client(gated);
  fake_->set_rows({row(1, "wlan0", "Wireless 802.11", kUR, {"192.0.2.5"})});
  NWRefreshInterfaces r(filter({}, {"gated"}, false, 10000), qnconnector::client::Client::builder());
  std::mutex mu;
  std::vector<std::string> order;
  // Named lambdas: the coroutines refer to their captures until they end.
  const auto refresh_body = [&]() -> boost::asio::awaitable<void> {
    auto got = co_await r.fetch_new_interface(1);
    std::lock_guard lk(mu);
    order.push_back(got ? "chosen" : std::string(restsdk::error::kind_name(got.error().kind())));
  };
  const auto other_body = [&]() -> boost::asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      order.push_back("other");
    }
    gated->gate.set_value();
    co_return;
  };
  auto refresh = rt().spawn(refresh_body());
  infra::testing::eventually([&] { return gated->entered.load(); });
  auto other = rt().spawn(other_body());
  const auto join_both = [&]() -> boost::asio::awaitable<void> {
    (void)co_await other.join();
    (void)co_await refresh.join();
  };
  infra::testing::block_on(rt(), join_both());
  // The SSID came through (white list "gated" admitted wlan0; its TEST-NET address then
  // fails to bind), so the refresh waited without holding the worker.
  EXPECT_EQ(order, (std::vector<std::string>{"other", "NWInterfaceUnavailable"}));
  EXPECT_FALSE(SSID_DETECTION_DISABLED.load());
}

}  // namespace
