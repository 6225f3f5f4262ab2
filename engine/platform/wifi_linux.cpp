#include <mutex>

#include "platform/program.h"
#include "platform/programs.h"
#include "platform/wifi.h"

namespace engine_platform::wifi {

namespace {
std::mutex g_mu;
std::shared_ptr<WifiClient> g_client;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      const int hi = hex_digit(s[i + 2]), lo = hex_digit(s[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}
}  // namespace

std::string parse_iw_link(std::string_view out) {
  constexpr std::string_view kKey = "SSID: ";
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    pos = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line.substr(0, kKey.size()) == kKey) return unescape(line.substr(kKey.size()));
  }
  return {};
}

std::optional<std::string> IwWifiClient::ssid(const std::string& interface_name) {
  const auto iw = programs::paths().iw;
  if (iw.empty()) return std::nullopt;
  auto r = program::run(iw, {"dev", interface_name, "link"});
  if (!r || r->exit_status != 0) return std::nullopt;
  return parse_iw_link(r->out);
}

std::shared_ptr<WifiClient> client() {
  std::lock_guard lk(g_mu);
  if (!g_client) g_client = std::make_shared<IwWifiClient>();
  return g_client;
}

void set_client(std::shared_ptr<WifiClient> c) {
  std::lock_guard lk(g_mu);
  g_client = std::move(c);
}

}  // namespace engine_platform::wifi
