#include "fsevents/changelist.h"

#include "kit/json.h"
#include "types/utils.h"
#include "unicode/unicode.h"

namespace changelist {

kit::Result<kit::Bytes> MarshalJournalState(const std::string& uuid, uint64_t eventID) {
  auto q = kit::json::Marshal(uuid);
  if (!q.ok()) return kit::Wrap(q.error(), "failed to marshal journal state");
  return kit::Bytes("{\"uuid\":" + *q + ",\"event_id\":" + std::to_string(eventID) + "}");
}

kit::Result<JournalState> UnmarshalJournalState(std::string_view data) {
  if (data.empty()) return kit::New("empty journal state data");
  JournalState s;
  if (kit::Error e = kit::json::Decode(data, s)) return kit::Wrap(e, "failed to unmarshal journal state");
  return s;
}

bool MacChangeListValidator::IsCookieValid(const kit::Bytes& cookie) {
  if (cookie.empty()) return false;
  auto c = UnmarshalJournalState(cookie.view());
  if (!c.ok() || c->UUID != uuid_) return false;
  return startEventID_ <= c->EventID && c->EventID <= currentEventID_;
}

}  // namespace changelist

namespace common {

std::string GetRelPath(std::string_view base, std::string_view path) {
  std::string b = utils::CleanPath(base);
  const std::string p = utils::CleanPath(path);
  if (unicode::to_upper(b) == unicode::to_upper(p)) return ".";
  if (b.empty() || b.back() != '/') b += "/";
  // Compared upper-cased; the rest keeps the path's own spelling, cut at the
  // same number of bytes as the base takes in the path.
  if (p.size() < b.size() || unicode::to_upper(p.substr(0, b.size())) != unicode::to_upper(b)) return {};
  std::string rest = p.substr(b.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return rest;
}

}  // namespace common
