#pragma once
// The Wi-Fi client: the name (SSID) of the network an interface has joined. On Linux it
// asks `iw dev <name> link` (by the table's absolute path); a table-driven fake serves
// tests.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace engine_platform::wifi {

class WifiClient {
 public:
  virtual ~WifiClient() = default;
  // None: no wireless interface of that name. Otherwise its SSID as raw bytes (not
  // necessarily UTF-8), empty when it has joined no network.
  virtual std::optional<std::string> ssid(const std::string& interface_name) = 0;
};

// `iw dev <name> link`. iw absent or failing gives none; "Not connected." gives the empty
// SSID.
class IwWifiClient : public WifiClient {
 public:
  std::optional<std::string> ssid(const std::string& interface_name) override;
};

// The SSID out of `iw dev <name> link` output, with iw's \xNN escapes turned back into
// bytes; empty when the output names none.
std::string parse_iw_link(std::string_view out);

// Answers from its table: name -> SSID (empty: not associated); absent names give none.
class FakeWifiClient : public WifiClient {
 public:
  explicit FakeWifiClient(std::map<std::string, std::string> rows) : rows_(std::move(rows)) {}
  std::optional<std::string> ssid(const std::string& interface_name) override {
    std::lock_guard lk(mu_);
    auto it = rows_.find(interface_name);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> rows_;
};

// The process's client: iw unless a test replaced it.
std::shared_ptr<WifiClient> client();
void set_client(std::shared_ptr<WifiClient> c);

}  // namespace engine_platform::wifi
