// The server session an operation works in, and the bodies of the token refresh and session
// end calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qnspec/record.h"
#include "qnspec/secret_string.h"

namespace qnspec::session {

// Which token a request carries.
enum class TokenType : std::uint8_t { Access = 0, Refresh = 1, Platform = 2, None = 3 };
std::string_view debug(TokenType type);

// In memory only; never on the wire as a whole.
struct Session {
  SecretString refresh_token;   // authorises the token refresh
  SecretString access_token;    // ordinary service calls
  SecretString platform_token;  // sessions opened with a platform token
  std::string session_id;       // session paths and the session-id header
  TokenType token_type = TokenType::None;

  Session clone() const { return *this; }
  // Session { refresh_token: "SecretString", ..., session_id: "..", token_type: Access }
  std::string debug() const;
};

// Reply of the token refresh.
struct RefreshTokenRsp {
  SecretString access_token;
  std::int64_t expires_at = 0;
  SecretString refresh_token;
  std::int64_t refresh_after = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("RefreshTokenRsp", required<&RefreshTokenRsp::access_token>("accessTokenJWT", "access_token"),
                  required<&RefreshTokenRsp::expires_at>("expiresAt", "expires_at"),
                  required<&RefreshTokenRsp::refresh_token>("refreshTokenJWT", "refresh_token"),
                  required<&RefreshTokenRsp::refresh_after>("refreshAfter", "refresh_after"));
  }
  QNSPEC_WIRE_READERS(RefreshTokenRsp);
};

// Reply of the session end: carries nothing the engine uses.
struct EndSessionRsp {
  static constexpr auto wire() { return qnspec::wire::record("EndSessionRsp"); }
  QNSPEC_WIRE_READERS(EndSessionRsp);
};

// Body of the token refresh.
struct RefreshTokenReq {
  std::string tenant_id;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("RefreshTokenReq", required<&RefreshTokenReq::tenant_id>("tenantID", "tenant_id"));
  }
  QNSPEC_WIRE_WRITERS(RefreshTokenReq);
};

// Body of the session end: the final state the caller hands over.
struct EndSessionReq {
  std::int8_t state = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("EndSessionReq", required<&EndSessionReq::state>("state", "state"));
  }
  QNSPEC_WIRE_WRITERS(EndSessionReq);
};

inline constexpr std::string_view kAccessTokenHeader = "X-Kzt-Accesstoken-Jwt";
inline constexpr std::string_view kRefreshTokenHeader = "X-Kzt-Refreshtoken-Jwt";
inline constexpr std::string_view kPlatformTokenHeader = "X-Kzt-Platform-Jwt";
inline constexpr std::string_view kSessionIdHeader = "X-Kzt-Sessionid";

struct TokenHeader {
  std::string_view name;
  const SecretString* value;
};
// The token header of a request of this kind; none for `None`.
std::optional<TokenHeader> token_header(const Session& session, TokenType type);

// "https://<host>/control/v1/sessions/<id>/refresh"; the id is percent-encoded as a path segment.
std::string refresh_url(std::string_view control_host, std::string_view session_id);
// "https://<host>/control/v1/sessions/<id>/end?sessionType=..&parentResourceID=..&resourceID=..",
// all three query values always present.
std::string end_url(std::string_view control_host, std::string_view session_id, std::uint8_t session_type,
                    std::uint32_t parent_resource_id, std::uint32_t resource_id);

}  // namespace qnspec::session
