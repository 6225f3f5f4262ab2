#include "qnspec/session.h"

#include "qnspec/host.h"
#include "qnspec/record_codec.h"

namespace qnspec::session {

QNSPEC_DEFINE_READERS(RefreshTokenRsp)
QNSPEC_DEFINE_READERS(EndSessionRsp)
QNSPEC_DEFINE_WRITERS(RefreshTokenReq)
QNSPEC_DEFINE_WRITERS(EndSessionReq)

std::string_view debug(TokenType type) {
  switch (type) {
    case TokenType::Access: return "Access";
    case TokenType::Refresh: return "Refresh";
    case TokenType::Platform: return "Platform";
    default: return "None";
  }
}

std::string Session::debug() const {
  std::string out = "Session { refresh_token: ";
  out += SecretString::debug();
  out += ", access_token: ";
  out += SecretString::debug();
  out += ", platform_token: ";
  out += SecretString::debug();
  out += ", session_id: ";
  text::append_quoted(out, session_id);
  out += ", token_type: ";
  out += session::debug(token_type);
  out += " }";
  return out;
}

std::optional<TokenHeader> token_header(const Session& s, TokenType type) {
  switch (type) {
    case TokenType::Access: return TokenHeader{kAccessTokenHeader, &s.access_token};
    case TokenType::Refresh: return TokenHeader{kRefreshTokenHeader, &s.refresh_token};
    case TokenType::Platform: return TokenHeader{kPlatformTokenHeader, &s.platform_token};
    default: return std::nullopt;
  }
}

std::string refresh_url(std::string_view host, std::string_view session_id) {
  std::string out = "https://" + std::string(host) + "/control/v1/sessions/";
  append_url_component(out, session_id);
  out += "/refresh";
  return out;
}

std::string end_url(std::string_view host, std::string_view session_id, std::uint8_t session_type,
                    std::uint32_t parent_resource_id, std::uint32_t resource_id) {
  std::string out = "https://" + std::string(host) + "/control/v1/sessions/";
  append_url_component(out, session_id);
  out += "/end?sessionType=" + std::to_string(session_type) +
         "&parentResourceID=" + std::to_string(parent_resource_id) + "&resourceID=" + std::to_string(resource_id);
  return out;
}

}  // namespace qnspec::session
