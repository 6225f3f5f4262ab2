// The engine's session record for a session the storage-service double opened: its
// `POST /sessions` answer as a qnspec session holding the refresh and access tokens.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "qnspec/session.h"

namespace engtest {

// `kind` Platform also takes the answer's platform token (sessions opened with
// "tokenKind": "Platform").
inline qnspec::session::Session to_session(const nlohmann::json& s,
                                           qnspec::session::TokenType kind = qnspec::session::TokenType::Access) {
  qnspec::session::Session out;
  out.refresh_token = qnspec::SecretString(s["refreshToken"].get<std::string>());
  out.access_token = qnspec::SecretString(s["accessToken"].get<std::string>());
  if (kind == qnspec::session::TokenType::Platform)
    out.platform_token = qnspec::SecretString(s["platformToken"].get<std::string>());
  out.session_id = s["id"];
  out.token_type = kind;
  return out;
}

}  // namespace engtest
