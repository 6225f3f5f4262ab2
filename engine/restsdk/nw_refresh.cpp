#include "restsdk/nw_refresh.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"

namespace infra::runtime::detail {
bool has_runtime();
}

namespace restsdk::nwrefresh_utils {

std::atomic<bool> NETDEV_DUMPED_AT_INFO{false};

namespace testing_ {
void reset_wifi_state();
void reset_process_state() {
  reset_wifi_state();
  NETDEV_DUMPED_AT_INFO.store(false);
}
}  // namespace testing_

namespace {

namespace asio = boost::asio;
namespace netif = engine_platform::netif;
using error::Error;

constexpr std::string_view kTarget = "restsdk::nwrefresh_utils";
constexpr std::string_view kFetchOp = "fetch_new_interface";
constexpr std::string_view kReportOp = "report_error_for_interface";

template <class T>
std::string debug_text(const T& v) {
  std::string s;
  infra::debugfmt::append_debug(s, v);
  return s;
}

// Runs f on the runtime's blocking pool and awaits it; without a runtime, in place.
// f returns an Expected<_, Error>; a panic of the pool task becomes Unknown.
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<R> on_blocking_pool(F f) {
  if (!infra::runtime::detail::has_runtime()) co_return f();
  auto rt = infra::runtime::get_runtime(1, 1, infra::logger::Span{});
  if (!rt) co_return f();
  auto handle = rt->spawn_blocking(std::move(f));
  auto joined = co_await handle.join();
  if (!joined) co_return infra::unexpected(Error::unknown(joined.error().to_string()));
  co_return std::move(*joined);
}

bool dropped_address(const infra::net::IpAddr& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) return (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || b[0] == 127 || (b[0] & 0xF0) == 224;
  if (b[0] == 0xFF) return true;
  for (size_t i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 0 || b[15] == 1;
}

struct Listing {
  size_t listed = 0;
  std::vector<netif::InterfaceInfo> running;
};

infra::Expected<Listing, Error> list_running(uint64_t seq_id) {
  auto listed = netif::enumerator()->list();
  if (!listed) {
    VLOG_ERROR(kTarget).field("op", kFetchOp).field("seq_id", seq_id).field("error", listed.error());
    return infra::unexpected(Error::io(std::move(listed).error()));
  }
  const bool at_info = !NETDEV_DUMPED_AT_INFO.exchange(true);
  const auto level = at_info ? infra::logger::Level::Info : infra::logger::Level::Debug;
  if (infra::logger::enabled(level, kTarget))
    for (const auto& i : *listed)
      infra::logger::Event(level, kTarget).message(netdev_dump(i)).field("op", kFetchOp).field("seq_id", seq_id);
  Listing out;
  out.listed = listed->size();
  for (auto& i : *listed) {
    constexpr uint32_t want = netif::kFlagUp | netif::kFlagRunning;
    if ((i.flags & want) == want && !(i.flags & netif::kFlagLoopback)) out.running.push_back(std::move(i));
  }
  return out;
}

infra::Expected<qnconnector::NWInterface, Error> bind_first(const std::vector<qnconnector::NWInterface>& candidates,
                                                            uint64_t seq_id) {
  for (const auto& c : candidates) {
    auto s = c.get_binded_socket();  // closed again at the end of this iteration
    if (!s) {
      VLOG_DEBUG(kTarget)
          .field("op", kFetchOp)
          .field("seq_id", seq_id)
          .field("status", "Failed to bind")
          .field("interface_name", c.name)
          .field("error", infra::logger::Display{s.error().to_string()});
      continue;
    }
    VLOG_INFO(kTarget)
        .field("op", kFetchOp)
        .field("seq_id", seq_id)
        .field("selected_interface", c.get_unique_id())
        .field("if_type", c.if_type)
        .field("friendly_name", c.friendly_name)
        .field("ssid", c.connected_wifi_name)
        .field("description", c.description);
    return c;
  }
  return infra::unexpected(Error::nw_interface_unavailable());
}

bool warrants_replace(const Error& e) {
  if (e.kind() == Error::Kind::Connector) return e.connector_error()->warrants_interface_replace();
  if (e.kind() == Error::Kind::HttpTransport) return qnconnector::error::http_warrants_interface_replace(*e.http_error());
  return false;
}

}  // namespace

std::string netdev_dump(const netif::InterfaceInfo& i) {
  const auto flag = [&](uint32_t f) { return (i.flags & f) ? "true" : "false"; };
  std::vector<std::string> v4, v6;
  for (const auto& a : i.ipv4) v4.push_back(qnconnector::get_ip_hash(a.ip));
  for (const auto& a : i.ipv6) v6.push_back(qnconnector::get_ip_hash(a.ip));
  const bool tun = (i.flags & 0x1B) == 0x11;
  std::string s = "Interface:\n";
  s += "\tIndex: " + std::to_string(i.index) + "\n";
  s += "\tName: " + i.name + "\n";
  s += "\tFriendly Name: " + debug_text(i.friendly_name) + "\n";
  s += "\tDescription: " + debug_text(i.description) + "\n";
  s += "\tType: " + i.type_name + "\n";
  s += "\tFlags: " + std::to_string(i.flags) + "\n";
  s += std::string("\t\tis UP ") + flag(netif::kFlagUp) + "\n";
  s += std::string("\t\tis LOOPBACK ") + flag(netif::kFlagLoopback) + "\n";
  s += std::string("\t\tis MULTICAST ") + flag(netif::kFlagMulticast) + "\n";
  s += std::string("\t\tis BROADCAST ") + flag(netif::kFlagBroadcast) + "\n";
  s += std::string("\t\tis POINT TO POINT ") + flag(netif::kFlagPointToPoint) + "\n";
  s += std::string("\t\tis TUN ") + (tun ? "true" : "false") + "\n";
  s += std::string("\t\tis RUNNING ") + flag(netif::kFlagRunning) + "\n";
  s += std::string("\t\tis PHYSICAL ") + (i.is_physical ? "true" : "false") + "\n";
  s += "\tIPv4 hashes: " + debug_text(v4) + " | IPv6 hashes: " + debug_text(v6) + "\n";
  s += std::string("Default: ") + (i.is_default ? "true" : "false");
  return s;
}

bool is_wifi_interface(const netif::InterfaceInfo& i) {
  const bool wifi = i.type_name.find("Wireless") != std::string::npos || i.type_name.find("802.11") != std::string::npos;
  VLOG_DEBUG(kTarget)
      .field("op", "is_wifi_interface")
      .field("interface", i.name)
      .field("if_type_name", i.type_name)
      .field("is_wifi_interface", wifi);
  return wifi;
}

NWRefreshInterfaces::NWRefreshInterfaces(NetworkFilterParams filter, qnconnector::client::Builder builder)
    : filter_(take_over_filter(std::move(filter))), builder_(std::move(builder)) {}

std::set<std::string> NWRefreshInterfaces::tried_list() const {
  std::lock_guard lk(tried_mu_);
  return tried_list_;
}

asio::awaitable<infra::Expected<qnconnector::NWInterface, Error>> NWRefreshInterfaces::fetch_new_interface(
    uint64_t seq_id) const {
  VLOG_INFO(kTarget).field("op", kFetchOp).field("seq_id", seq_id);
  // Jobs are named locals: GCC 12 mishandles temporaries inside co_await expressions.
  auto list_job = [seq_id] { return list_running(seq_id); };
  auto listing = co_await on_blocking_pool(std::move(list_job));
  if (!listing) co_return infra::unexpected(std::move(listing).error());
  if (listing->running.empty()) {
    VLOG_ERROR(kTarget).message("No running network interfaces available").field("op", kFetchOp).field("seq_id", seq_id);
    co_return infra::unexpected(Error::nw_interface_unavailable());
  }

  std::vector<InterfaceWithSSID> ifs;
  for (auto& i : listing->running) {
    InterfaceWithSSID w{std::move(i), {}};
    if (is_wifi_interface(w.netdev)) {
      std::string name = w.netdev.name;
      w.ssid = co_await get_connected_wifi_name_with_timeout(std::move(name), filter_.ssid_detection_timeout, seq_id);
    }
    ifs.push_back(std::move(w));
  }

  std::erase_if(ifs, [&](const InterfaceWithSSID& i) { return is_adapter_blacklisted(filter_, i); });
  if (ifs.empty()) {
    VLOG_ERROR(kTarget).message("Available NWInterface blacklisted").field("op", kFetchOp).field("seq_id", seq_id);
    co_return infra::unexpected(Error::nw_interface_blacklisted());
  }
  std::erase_if(ifs, [&](const InterfaceWithSSID& i) { return !is_adapter_whitelisted(filter_, i); });
  if (ifs.empty()) {
    VLOG_ERROR(kTarget)
        .message("Available NWInterface removed because of whitelist")
        .field("op", kFetchOp)
        .field("seq_id", seq_id);
    co_return infra::unexpected(Error::nw_interface_whitelisted());
  }

  std::vector<qnconnector::NWInterface> candidates;
  for (const auto& i : ifs) {
    const auto add = [&](const netif::IfAddr& a) {
      if (dropped_address(a.ip)) return;
      candidates.push_back(qnconnector::NWInterface{i.netdev.name, i.ssid, i.netdev.type_name, i.netdev.friendly_name,
                                                    i.netdev.description, infra::net::SocketAddr(a.ip, 0, 0, 0)});
    };
    for (const auto& a : i.netdev.ipv4) add(a);
    for (const auto& a : i.netdev.ipv6) add(a);
  }
  const size_t eligible = candidates.size();

  const std::set<std::string> tried = this->tried_list();
  std::erase_if(candidates, [&](const qnconnector::NWInterface& c) { return tried.count(c.get_unique_id()) != 0; });
  std::vector<std::string> ids, tried_ids(tried.begin(), tried.end());
  for (const auto& c : candidates) ids.push_back(c.get_unique_id());
  VLOG_INFO(kTarget)
      .field("op", kFetchOp)
      .field("seq_id", seq_id)
      .field("netdev_interfaces_count", listing->listed)
      .field("eligible_interface_count", eligible)
      .field("after_tried_filter", candidates.size())
      .field("tried_list_count", tried.size())
      .field("available_interfaces_ids", ids);
  if (infra::logger::enabled(infra::logger::Level::Debug, kTarget)) {
    std::string remaining = "[";
    for (size_t k = 0; k < candidates.size(); ++k) remaining += (k ? ", " : "") + candidates[k].debug();
    remaining += "]";
    VLOG_DEBUG(kTarget).message("Filtered from tried_list " + remaining).field("op", kFetchOp).field("seq_id", seq_id);
    VLOG_DEBUG(kTarget).message("Current tried_list " + debug_text(tried_ids)).field("op", kFetchOp).field("seq_id", seq_id);
  }
  if (!tried.empty() && candidates.empty()) {
    VLOG_ERROR(kTarget)
        .field("op", kFetchOp)
        .field("seq_id", seq_id)
        .field("status", "Tried list exhausted")
        .field("tried_list", tried_ids);
    co_return infra::unexpected(Error::tried_list_exhausted());
  }
  auto bind_job = [c = std::move(candidates), seq_id] { return bind_first(c, seq_id); };
  auto chosen = co_await on_blocking_pool(std::move(bind_job));
  co_return chosen;
}

asio::awaitable<infra::Expected<std::vector<ClientPtr>, Error>> NWRefreshInterfaces::get_client_pool(
    uint64_t seq_id) const {
  auto iface = co_await fetch_new_interface(seq_id);
  if (!iface) co_return infra::unexpected(std::move(iface).error());
  auto build_job = [b = builder_, i = std::move(*iface)]() -> infra::Expected<std::vector<ClientPtr>, Error> {
    auto clients = b.build_multiple(i);
    if (!clients) return infra::unexpected(Error::unknown("Critical error intializing client " + clients.error().to_string()));
    return std::move(*clients);
  };
  auto built = co_await on_blocking_pool(std::move(build_job));
  co_return built;
}

infra::Expected<std::vector<ClientPtr>, Error> NWRefreshInterfaces::get_client_pool_blocking(uint64_t seq_id) const {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::optional<infra::Expected<std::vector<ClientPtr>, Error>> out;
  std::exception_ptr failure;
  asio::co_spawn(io, get_client_pool(seq_id),
                 [&](std::exception_ptr e, infra::Expected<std::vector<ClientPtr>, Error> r) {
                   if (e) failure = e;
                   else out.emplace(std::move(r));
                   work.reset();
                 });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

asio::awaitable<infra::Expected<infra::Unit, Error>> NWRefreshInterfaces::replace_clients(ClientList& list,
                                                                                          uint64_t seq_id) const {
  auto fresh = co_await get_client_pool(seq_id);
  if (!fresh) co_return infra::unexpected(std::move(fresh).error());
  if (fresh->empty()) co_return infra::unexpected(Error::nw_interface_unavailable());
  std::vector<ClientPtr> old;
  {
    std::lock_guard lk(list.mu);
    uint64_t req = 0, rsp = 0;
    for (const auto& c : list.clients) {
      const auto s = c->http_stats();
      req += s.request_bytes;
      rsp += s.response_bytes;
    }
    old.swap(list.clients);
    fresh->front()->add_data_sizes(req, rsp);
    list.clients = std::move(*fresh);
  }
  // `old` goes here, outside the lock: releasing a client closes its idle connections.
  co_return infra::Unit{};
}

asio::awaitable<void> NWRefreshInterfaces::report_error_for_interface(Error err, std::string uniq_id,
                                                                      std::shared_ptr<ClientList> list,
                                                                      std::string label, uint64_t seq_id) const {
  const auto line = [&](infra::logger::Level level, std::string_view what, auto extra) {
    if (!infra::logger::enabled(level, kTarget)) return;
    infra::logger::Event ev(level, kTarget);
    ev.field("op", kReportOp)
        .field("seq_id", seq_id)
        .field("client", label)
        .field("replace_interface", what)
        .field("reported_error", err)
        .field("in_use_interface", uniq_id);
    extra(ev);
  };
  const auto none = [](infra::logger::Event&) {};
  const bool warranted = warrants_replace(err);
  bool fresh_id = false;
  if (warranted) {
    std::lock_guard lk(tried_mu_);
    fresh_id = tried_list_.insert(uniq_id).second;
  }
  if (!fresh_id) {
    line(infra::logger::Level::Info, "skip", [&](infra::logger::Event& ev) { ev.field("warrants_replace", warranted); });
    co_return;
  }
  line(infra::logger::Level::Info, "start", none);
  auto replaced = co_await replace_clients(*list, seq_id);
  if (replaced) {
    line(infra::logger::Level::Debug, "success", none);
    co_return;
  }
  line(infra::logger::Level::Error, "fail", [&](infra::logger::Event& ev) { ev.field("error", replaced.error()); });
  std::lock_guard lk(tried_mu_);
  tried_list_.clear();
}

namespace {
asio::awaitable<void> report_owned(std::shared_ptr<const NWRefreshInterfaces> refresh, Error err, std::string uniq_id,
                                   std::shared_ptr<ClientList> list, std::string label, uint64_t seq_id) {
  co_await refresh->report_error_for_interface(std::move(err), std::move(uniq_id), std::move(list), std::move(label),
                                               seq_id);
}
}  // namespace

void start_report_error_for_interface(std::shared_ptr<const NWRefreshInterfaces> refresh, Error err,
                                      std::string uniq_id, std::shared_ptr<ClientList> list, std::string label,
                                      uint64_t seq_id) {
  if (!refresh || !list) return;
  if (infra::runtime::detail::has_runtime()) {
    if (auto rt = infra::runtime::get_runtime(1, 1, infra::logger::Span{})) {
      (void)rt->spawn(report_owned(std::move(refresh), std::move(err), std::move(uniq_id), std::move(list),
                                   std::move(label), seq_id));
      return;
    }
  }
  // The work guard keeps run() going while the report waits on something outside `io`.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, report_owned(std::move(refresh), std::move(err), std::move(uniq_id), std::move(list),
                                  std::move(label), seq_id),
                 [&work](std::exception_ptr) { work.reset(); });
  io.run();
}

}  // namespace restsdk::nwrefresh_utils
