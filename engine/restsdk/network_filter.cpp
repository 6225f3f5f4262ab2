#include "restsdk/network_filter.h"

#include <algorithm>

#include "infra/logger.h"
#include "unicode/unicode.h"

namespace restsdk::nwrefresh_utils {

namespace {
constexpr std::string_view kTarget = "restsdk::nwrefresh_utils";

template <class Pred>
bool any_text(const InterfaceWithSSID& i, Pred pred) {
  if (i.netdev.friendly_name && pred(*i.netdev.friendly_name)) return true;
  if (i.netdev.description && pred(*i.netdev.description)) return true;
  if (!i.ssid.empty() && pred(i.ssid)) return true;
  return pred(i.netdev.name);
}

size_t count_empty(const std::vector<std::string>& v) {
  return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](const std::string& s) { return s.empty(); }));
}
}  // namespace

bool is_name_listed(const std::vector<std::string>& list, std::string_view text) {
  if (list.empty()) return false;
  const std::string lower = unicode::to_lower(text);
  for (const auto& entry : list)
    if (lower.find(unicode::to_lower(entry)) != std::string::npos) return true;
  return false;
}

bool is_name_black_listed(const NetworkFilterParams& f, std::string_view text) {
  return is_name_listed(f.nwblacklist, text);
}

bool is_name_white_listed(const NetworkFilterParams& f, std::string_view text) {
  return is_name_listed(f.nwwhitelist, text);
}

bool is_adapter_blacklisted(const NetworkFilterParams& f, const InterfaceWithSSID& i) {
  return any_text(i, [&](std::string_view t) { return is_name_black_listed(f, t); });
}

bool is_adapter_whitelisted(const NetworkFilterParams& f, const InterfaceWithSSID& i) {
  if (f.unlisted_is_whitelist) return true;
  return any_text(i, [&](std::string_view t) { return is_name_white_listed(f, t); });
}

NetworkFilterParams take_over_filter(NetworkFilterParams f) {
  if (const size_t n = count_empty(f.nwblacklist)) {
    VLOG_WARN(kTarget)
        .message("Empty network filter entry: it excludes every interface")
        .field("op", "take_over_filter")
        .field("list", "black_list")
        .field("empty_entries", n);
  }
  if (const size_t n = count_empty(f.nwwhitelist)) {
    std::erase_if(f.nwwhitelist, [](const std::string& s) { return s.empty(); });
    VLOG_WARN(kTarget)
        .message("Empty network filter entry dropped: it would admit every interface")
        .field("op", "take_over_filter")
        .field("list", "white_list")
        .field("empty_entries", n);
  }
  return f;
}

}  // namespace restsdk::nwrefresh_utils
