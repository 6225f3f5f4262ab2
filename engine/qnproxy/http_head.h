#pragma once
// The HTTP CONNECT exchange's texts, without I/O: the request, the reply-head reader
// (fed line by line), our own head parser (16 field slots) and the demanded scheme.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/expected.h"
#include "qnproxy/auth.h"
#include "qnproxy/error.h"

namespace qnproxy {
struct ProxyInfo;
}

namespace qnproxy::http {

inline constexpr size_t kMaxHeadLen = 4096;
inline constexpr size_t kMaxHeaders = 16;
// Bounds of our own: a reply line and the text skipped before the status line.
inline constexpr size_t kMaxLineLen = kMaxHeadLen;
inline constexpr size_t kMaxSkipped = 64 * 1024;

// CONNECT host:port HTTP/1.1, Host, Proxy-Connection: Keep-Alive, an optional
// Proxy-Authorization, the empty line. IPv6 hosts go in brackets.
std::string make_request(std::string_view host, uint16_t port, std::optional<AuthSupported> auth,
                         const ProxyInfo& info);
// A host or token holding CR, LF or NUL would add header lines: refused before any
// byte with IO (invalid input) and a text naming the field, never the value.
infra::Status<error::Error> check_request_fields(std::string_view host, const std::optional<AuthSupported>& auth);

// Collects one reply head from lines (bytes up to and including LF).
class HeadReader {
 public:
  enum class Step { NeedMore, Done };
  // Feeds the next line; an empty line means the stream ended.
  infra::Expected<Step, error::Error> feed_line(std::string_view line);
  const std::string& head() const { return head_; }

 private:
  std::string head_;
  bool status_seen_ = false;
  size_t skipped_ = 0;
};

struct ParsedHead {
  std::optional<uint16_t> code;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // views into the head
};
// Parses an HTTP/1 response head; more than 16 fields is TooManyHeaders.
infra::Expected<ParsedHead, ParseError> parse_head(std::string_view head);

// The scheme a 407 head demands, from its first Proxy-Authenticate field.
infra::Expected<AuthSupported, error::HttpError> get_auth_type(const ParsedHead& head);
// The challenge after "ntlm " / "negotiate " in the raw field value, trimmed.
std::string extract_challenge(AuthSupported::Kind kind, std::string_view raw_value);

// UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qnproxy::http
