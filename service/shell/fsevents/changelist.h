// The journal state a backup set keeps between backups (also the format of
// a resume cookie), its validator, and the relative path of an event path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/fields.h"
#include "kit/result.h"
#include "kit/slice.h"
#include "metaio/handlers.h"

namespace changelist {

struct JournalState {
  std::string UUID;
  uint64_t EventID = 0;
  static constexpr const char* kKitName = "JournalState";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(JournalState, UUID).Json("uuid"), KIT_FIELD(JournalState, EventID).Json("event_id"));
  }
};
using Cookie = JournalState;

// Exactly {"uuid":"<uuid>","event_id":<id>}.
kit::Result<kit::Bytes> MarshalJournalState(const std::string& uuid, uint64_t eventID);
// Keys in any letter case, other keys ignored, missing members empty or 0;
// empty input: "empty journal state data".
kit::Result<JournalState> UnmarshalJournalState(std::string_view data);

// Judges a resume cookie saved by an interrupted run.
class MacChangeListValidator : public metaio::IChangeListValidator {
 public:
  MacChangeListValidator(std::string uuid, uint64_t startEventID, uint64_t currentEventID)
      : uuid_(std::move(uuid)), startEventID_(startEventID), currentEventID_(currentEventID) {}
  // Same volume, and start ≤ cookie id ≤ head at Init.
  bool IsCookieValid(const kit::Bytes& cookie) override;

 private:
  std::string uuid_;
  uint64_t startEventID_;
  uint64_t currentEventID_;
};

}  // namespace changelist

namespace common {

// path relative to base, letter case ignored ("." for base itself); empty
// when path is not under base.
std::string GetRelPath(std::string_view base, std::string_view path);

}  // namespace common
