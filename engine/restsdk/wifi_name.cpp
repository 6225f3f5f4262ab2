// Wi-Fi network names (SSIDs) for the interface filter, and the OS version that picks
// how they are read.

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "infra/logger.h"
#include "infra/net_addr.h"
#include "infra/sync/oneshot.h"
#include "platform/program.h"
#include "platform/programs.h"
#include "platform/wifi.h"
#include "qnproxy/http_head.h"
#include "restsdk/nw_refresh.h"

namespace restsdk::nwrefresh_utils {

std::atomic<bool> SSID_DETECTION_DISABLED{false};

namespace {
constexpr std::string_view kTarget = "restsdk::nwrefresh_utils";
constexpr std::string_view kNetworkPrefix = "Current Wi-Fi Network: ";
constexpr uint32_t kDefaultSsidTimeoutMs = 30000;

std::mutex g_version_mu;
std::optional<MacosVersion> g_version;  // under g_version_mu

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

uint32_t version_part(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  auto v = infra::net::parse_decimal(p, UINT32_MAX);
  return v ? static_cast<uint32_t>(*v) : 0;
}

MacosVersion read_version() {
  auto r = engine_platform::programs::product_version();
  if (!r || r->exit_status != 0) {
    VLOG_ERROR(kTarget).message("Failed to detect macOS version, defaulting to 0.0").field("op", "MACOS_VERSION");
    return {};
  }
  const MacosVersion v = parse_product_version(qnproxy::http::utf8_lossy(r->out));
  VLOG_INFO(kTarget)
      .message("Detected macOS version: " + std::to_string(v.major) + "." + std::to_string(v.minor) +
               " (cached for process lifetime)")
      .field("op", "MACOS_VERSION");
  return v;
}

// A duration as its debug form: 30s, 1.5s, 250ms.
std::string duration_text(uint32_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

std::string_view recv_error_text(infra::sync::oneshot::RecvError e) {
  switch (e) {
    case infra::sync::oneshot::RecvError::TimedOut: return "Elapsed(())";
    case infra::sync::oneshot::RecvError::Closed: return "the reader thread ended without a result";
    case infra::sync::oneshot::RecvError::Empty: break;
  }
  return "no result";
}
}  // namespace

MacosVersion parse_product_version(std::string_view text) {
  text = trim(text);
  MacosVersion v;
  const size_t dot = text.find('.');
  v.major = version_part(text.substr(0, dot));
  if (dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    v.minor = version_part(rest.substr(0, rest.find('.')));
  }
  return v;
}

MacosVersion macos_version() {
  std::lock_guard lk(g_version_mu);
  if (!g_version) g_version = read_version();
  return *g_version;
}

std::string NWRefreshInterfaces::get_connected_wifi_name(std::string name) {
  const MacosVersion v = macos_version();
  std::string ssid;
  if (v.major <= 14) {
    auto r = engine_platform::program::run(engine_platform::programs::paths().networksetup,
                                           {"-getairportnetwork", name});
    if (!r) {
      VLOG_ERROR(kTarget).message("Error while fetching connected wifi name for " + name + " : " +
                                  r.error().to_string());
      return {};
    }
    if (r->exit_status != 0) {
      VLOG_ERROR(kTarget)
          .field("op", "get_connected_wifi_name_inner")
          .field("method", "networksetup")
          .field("interface_name", name)
          .field("output_status", r->exit_status);
      return {};
    }
    const std::string text = qnproxy::http::utf8_lossy(r->out);
    const std::string_view t = trim(text);
    if (t.substr(0, kNetworkPrefix.size()) == kNetworkPrefix) ssid = std::string(trim(t.substr(kNetworkPrefix.size())));
    VLOG_DEBUG(kTarget)
        .field("op", "get_connected_wifi_name_inner")
        .field("method", "networksetup")
        .field("interface_name", name)
        .field("ssid", ssid);
    return ssid;
  }
  auto client = engine_platform::wifi::client();
  if (auto raw = client ? client->ssid(name) : std::nullopt) ssid = qnproxy::http::utf8_lossy(*raw);
  VLOG_DEBUG(kTarget)
      .field("op", "get_connected_wifi_name_inner")
      .field("method", "corewlan")
      .field("interface_name", name)
      .field("ssid", ssid);
  return ssid;
}

boost::asio::awaitable<std::string> NWRefreshInterfaces::get_connected_wifi_name_with_timeout(std::string name,
                                                                                              uint32_t timeout_ms,
                                                                                              uint64_t seq_id) {
  constexpr std::string_view op = "get_connected_wifi_name_with_timeout";
  if (SSID_DETECTION_DISABLED.load(std::memory_order_acquire)) {
    VLOG_WARN(kTarget)
        .field("op", op)
        .field("seq_id", seq_id)
        .field("interface_name", name)
        .field("status", "SSID_DETECTION_DISABLED");
    co_return std::string();
  }
  const uint32_t effective = timeout_ms == 0 ? kDefaultSsidTimeoutMs : timeout_ms;
  VLOG_INFO(kTarget)
      .field("op", op)
      .field("seq_id", seq_id)
      .field("interface_name", name)
      .field("timeout", infra::logger::Display{duration_text(effective)})
      .field("status", "start");

  auto [tx, rx] = infra::sync::oneshot::channel<std::string>();
  std::string start_error;
  try {
    // Detached: a read that outlives its caller's wait finishes on its own and its
    // result is dropped.
    std::thread([tx = std::move(tx), n = name]() mutable {
      ::pthread_setname_np(::pthread_self(), "ssid-reader");
      try {
        (void)tx.send(get_connected_wifi_name(std::move(n)));
      } catch (...) {
        // Dropping the sender ends the wait as a read without a result.
      }
    }).detach();
  } catch (const std::system_error& e) {
    start_error = std::string("cannot start the reader thread: ") + e.what();
  }
  infra::Expected<std::string, infra::sync::oneshot::RecvError> got =
      infra::unexpected(infra::sync::oneshot::RecvError::Closed);
  if (start_error.empty()) {
    const std::chrono::nanoseconds wait = std::chrono::milliseconds(effective);
    got = co_await rx.recv_timeout(wait);
  }
  if (got) {
    VLOG_INFO(kTarget).field("op", op).field("seq_id", seq_id).field("interface_name", name).field("ssid", *got);
    co_return std::move(*got);
  }
  SSID_DETECTION_DISABLED.store(true, std::memory_order_release);
  VLOG_ERROR(kTarget)
      .field("op", op)
      .field("seq_id", seq_id)
      .field("interface_name", name)
      .field("error", infra::logger::Display{start_error.empty() ? std::string(recv_error_text(got.error()))
                                                                 : start_error});
  co_return std::string();
}

namespace testing_ {
void reset_wifi_state() {
  SSID_DETECTION_DISABLED.store(false);
  std::lock_guard lk(g_version_mu);
  g_version.reset();
}
}  // namespace testing_

}  // namespace restsdk::nwrefresh_utils
