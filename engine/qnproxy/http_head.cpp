#include "qnproxy/http_head.h"

#include "infra/net_addr.h"
#include "qnproxy/base64.h"
#include "qnproxy/proxy.h"
#include "unicode/unicode.h"

namespace qnproxy::http {

using error::Error;
using error::HttpError;
using infra::unexpected;

std::string make_request(std::string_view host, uint16_t port, std::optional<AuthSupported> auth,
                         const ProxyInfo& info) {
  std::string authority;
  if (auto ip = infra::net::IpAddr::parse(host); ip && ip->is_v6()) {
    authority = "[" + std::string(host) + "]";
  } else {
    authority = std::string(host);
  }
  authority += ":" + std::to_string(port);
  std::string r = "CONNECT " + authority + " HTTP/1.1\r\n";
  r += "Host: " + authority + "\r\n";
  r += "Proxy-Connection: Keep-Alive\r\n";
  if (auth) {
    switch (auth->kind()) {
      case AuthSupported::Kind::Basic:
        r += "Proxy-Authorization: Basic " +
             base64::encode(info.user_name.expose() + ":" + info.password.expose()) + "\r\n";
        break;
      case AuthSupported::Kind::NTLM:
        r += "Proxy-Authorization: NTLM " + auth->text() + "\r\n";
        break;
      case AuthSupported::Kind::Kerberos:
        r += "Proxy-Authorization: Negotiate " + auth->text() + "\r\n";
        break;
    }
  }
  r += "\r\n";
  return r;
}

namespace {
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }
}  // namespace

infra::Status<Error> check_request_fields(std::string_view host, const std::optional<AuthSupported>& auth) {
  using infra::io::ErrorKind;
  if (has_line_break(host))
    return unexpected(Error::io(infra::io::Error::custom(ErrorKind::InvalidInput, "target host holds CR, LF or NUL")));
  if (auth && auth->kind() != AuthSupported::Kind::Basic && has_line_break(auth->text()))
    return unexpected(Error::io(infra::io::Error::custom(ErrorKind::InvalidInput, "proxy token holds CR, LF or NUL")));
  return infra::Unit{};
}

infra::Expected<HeadReader::Step, Error> HeadReader::feed_line(std::string_view line) {
  if (line.empty()) return unexpected(Error::http(HttpError::end_of_file()));
  if (!unicode::is_valid_utf8(line))
    return unexpected(Error::io(
        infra::io::Error::custom(infra::io::ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  if (status_seen_) {
    head_ += line;
    if (line == "\r\n") return Step::Done;
  } else if (line.size() >= 7 && line.substr(0, 7) == "HTTP/1.") {
    status_seen_ = true;
    head_ += line;
  } else {
    skipped_ += line.size();
    if (skipped_ > kMaxSkipped)
      return unexpected(Error::http(HttpError::max_response_header_len_exceeded(
          "more than " + std::to_string(kMaxSkipped) + " bytes before the status line")));
    return Step::NeedMore;
  }
  if (head_.size() > kMaxHeadLen) return unexpected(Error::http(HttpError::max_response_header_len_exceeded(head_)));
  return Step::NeedMore;
}

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// Reason phrase and field-value bytes: HTAB, SP, visible ASCII, obs-text.
bool is_text(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  size_t pos() const { return i_; }
  void next() { ++i_; }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }
  // Consumes "\r\n" or "\n"; false at the end of input.
  infra::Expected<bool, ParseError> newline(ParseError bad) {
    if (done()) return false;
    if (peek() == '\n') {
      next();
      return true;
    }
    if (peek() == '\r') {
      next();
      if (done()) return false;
      if (peek() != '\n') return unexpected(bad);
      next();
      return true;
    }
    return unexpected(bad);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

infra::Expected<ParsedHead, ParseError> parse_head(std::string_view head) {
  ParsedHead out;
  Cursor c(head);
  // Status line: HTTP/1.x SP 3DIGIT [SP reason] newline.
  constexpr std::string_view kVersion = "HTTP/1.";
  for (char want : kVersion) {
    if (c.done()) return out;
    if (c.peek() != static_cast<unsigned char>(want)) return unexpected(ParseError::Version);
    c.next();
  }
  if (c.done()) return out;
  if (c.peek() != '0' && c.peek() != '1') return unexpected(ParseError::Version);
  c.next();
  if (c.done()) return out;
  if (c.peek() != ' ') return unexpected(ParseError::Version);
  c.next();
  uint16_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (c.done()) return out;
    if (c.peek() < '0' || c.peek() > '9') return unexpected(ParseError::Status);
    code = static_cast<uint16_t>(code * 10 + (c.peek() - '0'));
    c.next();
  }
  if (c.done()) return out;
  if (c.peek() == ' ') {
    c.next();
    while (!c.done() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_text(c.peek())) return unexpected(ParseError::Status);
      c.next();
    }
  } else if (c.peek() != '\r' && c.peek() != '\n') {
    return unexpected(ParseError::Status);
  }
  auto nl = c.newline(ParseError::NewLine);
  if (!nl) return unexpected(nl.error());
  if (!*nl) return out;

  // Fields, up to the empty line.
  for (;;) {
    if (c.done()) return out;
    if (c.peek() == '\r' || c.peek() == '\n') {
      auto end = c.newline(ParseError::NewLine);
      if (!end) return unexpected(end.error());
      if (!*end) return out;
      out.code = code;
      return out;
    }
    if (out.headers.size() == kMaxHeaders) return unexpected(ParseError::TooManyHeaders);
    const size_t name_start = c.pos();
    while (!c.done() && is_tchar(c.peek())) c.next();
    if (c.done()) return out;
    if (c.pos() == name_start || c.peek() != ':') return unexpected(ParseError::HeaderName);
    const std::string_view name = c.slice(name_start, c.pos());
    c.next();
    while (!c.done() && (c.peek() == ' ' || c.peek() == '\t')) c.next();
    const size_t value_start = c.pos();
    while (!c.done() && c.peek() != '\r' && c.peek() != '\n') {
      if (!is_text(c.peek())) return unexpected(ParseError::HeaderValue);
      c.next();
    }
    size_t value_end = c.pos();
    while (value_end > value_start && (head[value_end - 1] == ' ' || head[value_end - 1] == '\t')) --value_end;
    const std::string_view value = c.slice(value_start, value_end);
    auto vnl = c.newline(ParseError::HeaderValue);
    if (!vnl) return unexpected(vnl.error());
    if (!*vnl) return out;
    out.headers.emplace_back(name, value);
  }
}

std::string utf8_lossy(std::string_view in) {
  if (unicode::is_valid_utf8(in)) return std::string(in);
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    // The longest valid sequence starting here, if any.
    size_t len = 0;
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) len = 1;
    else if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3;
    else if (b >= 0xF0 && b <= 0xF4) len = 4;
    if (len && i + len <= in.size() && unicode::is_valid_utf8(in.substr(i, len))) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

namespace {

// Unicode White_Space, for trimming decoded texts.
size_t white_space_len(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  static constexpr std::string_view kMulti[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto m : kMulti)
    if (s.substr(i, m.size()) == m) return m.size();
  // U+2000..U+200A
  if (s.size() >= i + 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = white_space_len(s, i);
    if (!n) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  for (;;) {
    bool cut = false;
    // Try each possible last character length.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (white_space_len(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace

std::string extract_challenge(AuthSupported::Kind kind, std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  const std::string lower = ascii_lower(text);
  const std::string_view marker = kind == AuthSupported::Kind::NTLM ? "ntlm " : "negotiate ";
  const auto at = lower.find(marker);
  if (at == std::string::npos) return {};
  return std::string(trim_end(trim_start(std::string_view(text).substr(at + marker.size()))));
}

infra::Expected<AuthSupported, HttpError> get_auth_type(const ParsedHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (name.size() != 18 || ascii_lower(name) != "proxy-authenticate") continue;
    const std::string decoded = utf8_lossy(value);
    const std::string lower = ascii_lower(trim_start(decoded));
    if (lower.size() >= 4 && lower.compare(0, 4, "ntlm") == 0)
      return AuthSupported::ntlm(extract_challenge(AuthSupported::Kind::NTLM, value));
    if (lower.size() >= 9 && lower.compare(0, 9, "negotiate") == 0)
      return AuthSupported::kerberos(extract_challenge(AuthSupported::Kind::Kerberos, value));
    if (lower.size() >= 5 && lower.compare(0, 5, "basic") == 0) return AuthSupported::basic();
    std::string list = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i) list += ", ";
      list += std::to_string(static_cast<unsigned char>(value[i]));
    }
    return unexpected(HttpError::unexpected("Unknown auth type: " + list + "]"));
  }
  return unexpected(HttpError::unexpected("No Proxy-Authenticate header found"));
}

}  // namespace qnproxy::http
