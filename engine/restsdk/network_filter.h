#pragma once
// Which interfaces a network filter admits: black and white lists matched as
// case-insensitive substrings (full Unicode lower-casing) of an interface's display
// name, description, Wi-Fi network name and BSD name.

#include <string>
#include <string_view>
#include <vector>

#include "platform/netif.h"
#include "restsdk/nwrefresh_utils.h"

namespace restsdk::nwrefresh_utils {

// One entry of the system's interface list with the SSID it has joined (empty when not
// wireless or unknown).
struct InterfaceWithSSID {
  engine_platform::netif::InterfaceInfo netdev;
  std::string ssid;
};

// True when the lower-cased text contains a lower-cased entry. An empty entry matches
// every text; an empty list matches nothing.
bool is_name_listed(const std::vector<std::string>& list, std::string_view text);
bool is_name_black_listed(const NetworkFilterParams& f, std::string_view text);
bool is_name_white_listed(const NetworkFilterParams& f, std::string_view text);
// Display name, description, SSID (when not empty), BSD name: any one black-listed.
bool is_adapter_blacklisted(const NetworkFilterParams& f, const InterfaceWithSSID& i);
// The unlisted flag, or any of the same four texts white-listed.
bool is_adapter_whitelisted(const NetworkFilterParams& f, const InterfaceWithSSID& i);

// The filter as a pool keeps it. An empty white-list entry would admit every interface
// without anyone noticing, so it is dropped; an empty black-list entry stays (it
// excludes every interface, a visible failure). Each list with empty entries gets one
// WARN naming it.
NetworkFilterParams take_over_filter(NetworkFilterParams f);

}  // namespace restsdk::nwrefresh_utils
