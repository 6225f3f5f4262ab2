// The check of a decrypted storage session record.
#pragma once

#include "kit/error.h"
#include "security/session_info.h"

namespace validator {

// None when the address, refresh token, session id and tenant id are all set;
// otherwise one message per empty field.
kit::Error ValidateSessionInfo(const models::SessionInfo& info);

}  // namespace validator
