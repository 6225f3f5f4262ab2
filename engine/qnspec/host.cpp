#include "qnspec/host.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qnspec {
namespace {

using Parsed = Url;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint32_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// IPv4 number: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) return std::nullopt;  // far past any valid address
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A domain whose last label is a number is an IPv4 address (or invalid).
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  const std::size_t rest_bytes = 5 - nums.size();
  if (nums.back() >= (std::uint64_t{1} << (8 * rest_bytes))) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 0xFF) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
         std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  if (i < s.size() && s[i] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress >= 0) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int len = 0;
    while (len < 4 && i < s.size() && hex_value(s[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(s[i]));
      ++i;
      ++len;
    }
    if (i < s.size() && s[i] == '.') {
      if (len == 0 || piece > 6) return std::nullopt;
      i -= static_cast<std::size_t>(len);
      int seen = 0;
      while (i < s.size()) {
        std::optional<std::uint32_t> v4;
        if (seen > 0) {
          if (s[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
          const std::uint32_t d = static_cast<std::uint32_t>(s[i] - '0');
          if (!v4) v4 = d;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + d;
          if (*v4 > 255) return std::nullopt;
          ++i;
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: lower-case hex, the first longest run of two or more zero pieces as "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (a[static_cast<std::size_t>(k)] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && a[static_cast<std::size_t>(e)] == 0) ++e;
    if (e - k > best_len) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && a[static_cast<std::size_t>(k)] == 0) continue;
    ignore0 = false;
    if (k == best) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const std::uint16_t v = a[static_cast<std::size_t>(k)];
    bool lead = true;
    for (int sh = 12; sh >= 0; sh -= 4) {
      const int d = (v >> sh) & 0xF;
      if (lead && d == 0 && sh > 0) continue;
      lead = false;
      out += kHex[d];
    }
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

constexpr std::string_view kForbiddenHost = std::string_view(" #/:<>?@[\\]^|%\0\t\n\r", 19);

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // Opaque host: kept as written.
    for (char c : input) {
      if (c != '%' && kForbiddenHost.find(c) != std::string_view::npos) return std::nullopt;
    }
    return std::string(input);
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // no IDNA mapping here
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || kForbiddenHost.find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::optional<Parsed> parse(std::string_view in) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and newlines removed.
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string text;
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  Parsed p;
  for (char c : s.substr(0, i)) p.scheme += lower(c);
  std::string_view rest = s.substr(i + 1);
  const bool special = is_special(p.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special && p.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
  } else {
    return p;  // no authority: no host
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  // Path and query as written (backslashes of special schemes read as slashes), no fragment.
  std::string_view tail = rest.substr(end);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  const auto qmark = tail.find('?');
  for (char c : tail.substr(0, qmark)) p.path += special && c == '\\' ? '/' : c;
  if (p.path.empty() && special) p.path = "/";
  if (qmark != std::string_view::npos) p.query = std::string(tail.substr(qmark + 1));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view port;
  bool inside = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') inside = true;
    if (authority[k] == ']') inside = false;
    if (authority[k] == ':' && !inside) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }
  if (host.empty()) {
    if (special && p.scheme != "file") return std::nullopt;
    if (!port.empty()) return std::nullopt;
    return p;  // empty host: treated as none
  }
  if (!port.empty()) {
    std::uint64_t v = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > 65535) return std::nullopt;
    }
    if (p.scheme == "file") return std::nullopt;
    if (default_port(p.scheme) != static_cast<std::uint32_t>(v)) p.port = static_cast<std::uint32_t>(v);
  }
  auto parsed_host = parse_host(host, special);
  if (!parsed_host) return std::nullopt;
  if (p.scheme == "file" && *parsed_host == "localhost") parsed_host = "";
  if (!parsed_host->empty()) p.host = std::move(parsed_host);
  return p;
}

}  // namespace

std::optional<Url> parse_url(std::string_view url) { return parse(url); }

std::uint16_t Url::port_or_default() const {
  if (port) return static_cast<std::uint16_t>(*port);
  return static_cast<std::uint16_t>(default_port(scheme).value_or(0));
}

std::string Url::authority() const {
  std::string out = host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::text() const {
  std::string out = scheme + "://" + authority() + path;
  if (query) out += "?" + *query;
  return out;
}

std::optional<std::string> get_hostname(std::string_view url) {
  auto p = parse(url);
  if (!p || !p->host) return std::nullopt;
  return p->host;
}

std::optional<std::string> get_host_port(std::string_view address) {
  std::string text = address.find("://") != std::string_view::npos ? std::string(address)
                                                                     : "https://" + std::string(address);
  auto p = parse(text);
  if (!p || !p->host) return std::nullopt;
  if (p->port) return *p->host + ":" + std::to_string(*p->port);
  return p->host;
}

void append_url_component(std::string& out, std::string_view value) {
  if (value == "." || value == "..") {
    for (std::size_t k = 0; k < value.size(); ++k) out += "%2E";
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || b == '-' || b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

std::string encode_url_component(std::string_view value) {
  std::string out;
  append_url_component(out, value);
  return out;
}

std::string encode_url_list(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k) out += ',';
    append_url_component(out, values[k]);
  }
  return out;
}

}  // namespace qnspec
