// The interface refresh over real sockets: a private network and mount namespace holding
// a veth pair v0/v1 (192.0.2.10, 198.51.100.10) and the storage-service double on
// 127.0.0.1. A socket bound to either address reaches the double, whose request log
// shows which. Needs root (CI runs as root); skips with a message otherwise. main()
// enters the namespace before any thread starts, so every thread of the test lives in it.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "infra/test_util.h"
#include "platform/netif.h"
#include "platform/program.h"
#include "qnspec/endpoints.h"
#include "restsdk/generic.h"
#include "restsdk/nw_refresh.h"
#include "restsdk/object_storage.h"
#include "restsdk/restclient.h"
#include "storage_double.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace restsdk::nwrefresh_utils;
using restsdk::error::Error;
using infra::testing::block_on;

namespace {

std::string g_skip;  // why the namespace could not be made; empty when it was

std::string make_namespace() {
  if (::geteuid() != 0) return "needs root to create a network namespace";
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // The interface list reads sysfs: mount one that shows this namespace, privately.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return std::string("mount sysfs: ") + std::strerror(errno);
  // IPv4 only: link-local IPv6 addresses would add candidates to the scenario.
  for (const char* p : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"})
    std::ofstream(p) << "1\n";
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "v1", "type", "veth", "peer", "name", "v0"},  // the peer is made first: v0 lists first
      {"addr", "add", "192.0.2.10/24", "dev", "v0"},
      {"addr", "add", "198.51.100.10/24", "dev", "v1"},
      {"link", "set", "v0", "up"},
      {"link", "set", "v1", "up"},
  };
  for (const auto& s : steps) {
    auto r = engine_platform::program::run("/usr/sbin/ip", s);
    if (!r || r->exit_status != 0) return "ip " + s[0] + " " + s[1] + " failed";
  }
  // Wait for both ends to report carrier (RUNNING).
  for (int i = 0; i < 200; ++i) {
    auto l = engine_platform::netif::LinuxInterfaceEnumerator().list();
    int running = 0;
    if (l)
      for (const auto& n : *l)
        running += (n.name == "v0" || n.name == "v1") && (n.flags & engine_platform::netif::kFlagRunning);
    if (running == 2) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "veth pair did not come up";
}

std::string id_of(const std::string& name, const std::string& ip) {
  return name + "_IPV4_" + qnconnector::get_ip_hash(*infra::net::IpAddr::parse(ip));
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

class Namespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_skip.empty()) return;
    char tmpl[] = "/tmp/velmar-nwrefresh-ns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    double_ = new doubles::StorageDouble(dir_.string(), 0, {"--no-h2"});
    ::setenv("LU_SSL_CERT_FILE", double_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << "namespace scenario skipped: " << g_skip;
    engine_platform::netif::set_enumerator(nullptr);
    testing_::reset_process_state();
    ctl("POST", "/reset");
  }
  static json ctl(const std::string& method, const std::string& path, const json& body = json()) {
    auto r = double_->Control(method, path, body.is_null() ? "" : body.dump());
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
    return json::parse(r.body);
  }
  // Sources of the service requests the double logged, in order.
  static std::vector<std::string> sources() {
    std::vector<std::string> out;
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "service") out.push_back(e["source"]);
    return out;
  }
  infra::Expected<uint16_t, Error> ping(const std::shared_ptr<ClientList>& list) {
    ClientPtr c;
    {
      std::lock_guard lk(list->mu);
      c = list->clients.front();
    }
    return block_on(rt, restsdk::restclient::generic::ping(*c, qnspec::endpoints::ping_url(double_->ServiceHost())));
  }
  static std::string interface_of(const std::shared_ptr<ClientList>& list) {
    std::lock_guard lk(list->mu);
    return list->clients.front()->get_interface_name();
  }
  std::shared_ptr<ClientList> pool(const NWRefreshInterfaces& r) {
    auto built = block_on(rt, r.get_client_pool(0));
    if (!built) throw std::runtime_error(built.error().to_string());
    auto list = std::make_shared<ClientList>();
    list->clients = std::move(*built);
    return list;
  }
  void report(const NWRefreshInterfaces& r, const Error& e, const std::string& id, const std::shared_ptr<ClientList>& l,
              uint64_t seq) {
    block_on(rt, r.report_error_for_interface(e, id, l, "meta", seq));
  }

  infra::runtime::SpannedRuntime rt = infra::testing::test_runtime();
  static inline doubles::StorageDouble* double_ = nullptr;
  static inline fs::path dir_;
};

const NetworkFilterParams kAll{{}, {}, true, 1000};

TEST_F(Namespace, PoolMovesBetweenTheTwoInterfaces) {
  const std::string v0 = id_of("v0", "192.0.2.10"), v1 = id_of("v1", "198.51.100.10");
  auto b = qnconnector::client::Client::builder();
  b.pool_idle_timeout = 50;  // so the next request after a pause opens a new connection
  NWRefreshInterfaces r(kAll, b);
  auto list = pool(r);
  EXPECT_EQ(interface_of(list), "v0");
  auto ok = ping(list);
  ASSERT_TRUE(ok) << ok.error().debug();

  // The double drops the next connection from v0's address at accept.
  ctl("POST", "/faults",
      {{"match", {{"listener", "service"}, {"source", "192.0.2.10"}}}, {"times", 1}, {"action", {{"closeAtAccept", true}}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto failed = ping(list);
  ASSERT_FALSE(failed);
  qnconnector::client::HttpStats old;
  {
    std::lock_guard lk(list->mu);
    old = list->clients.front()->http_stats();
  }
  ASSERT_GT(old.request_bytes, 0u);
  infra::testing::LogCapture cap("info");
  report(r, failed.error(), v0, list, 1);
  EXPECT_EQ(count_lines(cap.lines(), "replace_interface=\"start\""), 1u) << failed.error().debug();
  EXPECT_EQ(interface_of(list), "v1");
  {
    std::lock_guard lk(list->mu);
    const auto moved = list->clients.front()->http_stats();
    EXPECT_EQ(moved.request_bytes, old.request_bytes);  // the pool's totals do not drop
    EXPECT_EQ(moved.response_bytes, old.response_bytes);
  }
  ok = ping(list);
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(sources(), (std::vector<std::string>{"192.0.2.10", "198.51.100.10"}));

  // Both interfaces tried: the round ends, the pool stays on v1.
  const auto warranted = Error::connector(qnconnector::error::Error::target_not_reachable("unreachable"));
  const auto before = list->clients;
  report(r, warranted, v1, list, 2);
  EXPECT_EQ(list->clients, before);
  EXPECT_TRUE(r.tried_list().empty());
  EXPECT_EQ(count_lines(cap.lines(), "status=\"Tried list exhausted\""), 1u);
  EXPECT_EQ(count_lines(cap.lines(), "error=TriedListExhausted"), 1u);

  // A new round: v1 goes into the list, the pool moves back to v0.
  report(r, warranted, v1, list, 3);
  EXPECT_EQ(interface_of(list), "v0");
  EXPECT_EQ(r.tried_list(), (std::set<std::string>{v1}));
  ok = ping(list);
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_EQ(sources().back(), "192.0.2.10");
  EXPECT_EQ(ctl("GET", "/violations"), json::array());
}

TEST_F(Namespace, ConcurrentReportsForOneInterfaceReplaceOnce) {
  NWRefreshInterfaces r(kAll, qnconnector::client::Client::builder());
  auto list = pool(r);
  ASSERT_EQ(interface_of(list), "v0");
  const auto warranted = Error::connector(qnconnector::error::Error::target_not_reachable("unreachable"));
  const std::string v0 = id_of("v0", "192.0.2.10");
  infra::testing::LogCapture cap("info");
  std::vector<infra::runtime::JoinHandle<void>> tasks;
  for (uint64_t i = 0; i < 8; ++i) tasks.push_back(rt.spawn(r.report_error_for_interface(warranted, v0, list, "data", i)));
  const auto join_all = [&]() -> boost::asio::awaitable<void> {
    for (auto& t : tasks) (void)co_await t.join();
  };
  block_on(rt, join_all());
  const auto lines = cap.lines();
  EXPECT_EQ(count_lines(lines, "client=\"data\" replace_interface=\"start\""), 1u);
  EXPECT_EQ(count_lines(lines, "replace_interface=\"skip\""), 7u);
  EXPECT_EQ(count_lines(lines, "warrants_replace=true"), 7u);
  EXPECT_EQ(interface_of(list), "v1");
}

TEST_F(Namespace, ClientBuildFailureAndFilters) {
  qnconnector::client::detail::g_build_fault = [](uint64_t) {
    return std::optional(qnconnector::error::Error::invalid_target("no TLS context"));
  };
  NWRefreshInterfaces r(kAll, qnconnector::client::Client::builder());
  auto built = block_on(rt, r.get_client_pool(0));
  qnconnector::client::detail::g_build_fault = nullptr;
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), Error::Kind::Unknown);
  EXPECT_EQ(built.error().text()->rfind("Critical error intializing client ", 0), 0u) << *built.error().text();

  // A black-listed v0 leaves v1; a white list naming v0 picks it although v1 binds too.
  NWRefreshInterfaces black(NetworkFilterParams{{"V0"}, {}, true, 1000}, qnconnector::client::Client::builder());
  EXPECT_EQ(interface_of(pool(black)), "v1");
  NWRefreshInterfaces white(NetworkFilterParams{{}, {"v1"}, false, 1000}, qnconnector::client::Client::builder());
  EXPECT_EQ(interface_of(pool(white)), "v1");
}

// The pools as the engine builds them: the filter chooses v0, a failure reported through
// the plain report_error moves the pool to v1 in the background, totals carry over.
TEST_F(Namespace, PoolsWithAFilterMoveOnReportedFailures) {
  using restsdk::restclient::RestClient;
  using restsdk::restclient::RestClientParams;
  auto p = RestClientParams::default_();
  p.nw_filter = kAll;
  p.meta_pool_idle_timeout = 50;
  auto rc = RestClient::new_(double_->ServiceHost(), p);
  ASSERT_TRUE(rc) << rc.error().debug();
  ASSERT_NE((*rc)->pool().nw_refresh(), nullptr);
  auto c = (*rc)->select_client();
  EXPECT_EQ(c->get_interface_name(), "v0");
  const auto ping_rc = [&] {
    auto cl = (*rc)->select_client();
    return block_on(rt, restsdk::restclient::generic::ping(*cl, qnspec::endpoints::ping_url(double_->ServiceHost())));
  };
  ASSERT_TRUE(ping_rc());
  const auto before = (*rc)->http_stats();
  ASSERT_GT(before.request_bytes, 0u);

  infra::testing::LogCapture cap("info");
  (*rc)->report_error(Error::connector(qnconnector::error::Error::target_not_reachable("unreachable")),
                      c->get_interface_uniqid(), 5);
  infra::testing::eventually([&] { return (*rc)->select_client()->get_interface_name() == "v1"; });
  const auto after = (*rc)->http_stats();
  EXPECT_EQ(after.request_bytes, before.request_bytes);
  EXPECT_EQ(after.response_bytes, before.response_bytes);
  EXPECT_EQ(count_lines(cap.lines(), "client=\"meta\" replace_interface=\"start\""), 1u);
  ASSERT_TRUE(ping_rc());
  EXPECT_EQ(sources().back(), "198.51.100.10");

  // The object-storage pool reports with its own label; without a filter nothing happens.
  auto data = restsdk::restclient::object_storage::ObjectStorageClient::new_(p);
  ASSERT_TRUE(data) << data.error().debug();
  auto dc = (*data)->select_client();
  EXPECT_EQ(dc->get_interface_name(), "v0");
  (*data)->report_error(Error::connector(qnconnector::error::Error::target_not_reachable("unreachable")),
                        dc->get_interface_uniqid(), 6);
  infra::testing::eventually([&] { return (*data)->select_client()->get_interface_name() == "v1"; });
  EXPECT_EQ(count_lines(cap.lines(), "client=\"data\" replace_interface=\"start\""), 1u);

  auto plain = RestClient::new_(double_->ServiceHost(), RestClientParams::default_());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->pool().nw_refresh(), nullptr);
  EXPECT_EQ((*plain)->select_client()->get_interface(), std::nullopt);

  // A filter that admits nothing fails the construction with the refresh's error.
  p.nw_filter = NetworkFilterParams{{"v"}, {}, true, 1000};
  auto none = RestClient::new_(double_->ServiceHost(), p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::NWInterfaceBlacklisted);
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing) g_skip = make_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
