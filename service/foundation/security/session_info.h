// The storage session record that backup and restore requests carry sealed.
#pragma once

#include <cstdint>
#include <string>

#include "kit/fields.h"

namespace models {

// All six fields are declared required; the request validation refuses a
// record whose address, tenant id, session id or refresh token is empty.
struct SessionInfo {
  std::string QuennarAddr;  // host name of the storage service
  uint32_t CsetID = 0;
  uint32_t StorageID = 0;
  std::string TenantID;
  std::string SessionID;
  std::string RefreshToken;

  static constexpr const char* kKitName = "SessionInfo";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(SessionInfo, QuennarAddr).Json("quennarAddr"),
                       KIT_FIELD(SessionInfo, CsetID).Json("csetId"),
                       KIT_FIELD(SessionInfo, StorageID).Json("storageId"),
                       KIT_FIELD(SessionInfo, TenantID).Json("tenantId"),
                       KIT_FIELD(SessionInfo, SessionID).Json("sessionId"),
                       KIT_FIELD(SessionInfo, RefreshToken).Json("refreshToken"));
  }
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

}  // namespace models
