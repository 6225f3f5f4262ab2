// Journal states and resume cookies come back from the stores: any bytes give
// a state or an error, and a cookie verdict, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fsevents/changelist.h"
#include "unicode/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = changelist::UnmarshalJournalState(in);
  if (s.ok() && unicode::is_valid_utf8(s->UUID)) {
    // A state that decodes writes back to bytes that decode to the same state.
    auto b = changelist::MarshalJournalState(s->UUID, s->EventID);
    if (!b.ok()) __builtin_trap();
    auto again = changelist::UnmarshalJournalState(b->view());
    if (!again.ok() || again->UUID != s->UUID || again->EventID != s->EventID) __builtin_trap();
  }
  changelist::MacChangeListValidator v("0A1B2C3D-0000-1111-2222-333344445555", 10, 20);
  (void)v.IsCookieValid(kit::Bytes(std::string(in)));
  return 0;
}
