#include "syncer/workload.h"

#include <array>

namespace syncer {

namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<Entry, kWorkloadTypes> kTable{{
#define SYNCER_WORKLOAD_ENTRY(name, text) {#name, text},
    SYNCER_WORKLOAD_TYPES(SYNCER_WORKLOAD_ENTRY)
#undef SYNCER_WORKLOAD_ENTRY
}};

}  // namespace

WorkloadType workload_from_str(std::string_view text) {
  for (size_t i = 0; i + 1 < kTable.size(); ++i)  // "invalid" is not a name to accept
    if (kTable[i].text == text) return static_cast<WorkloadType>(i);
  return WorkloadType::Invalid;
}

std::string_view to_string(WorkloadType w) { return kTable[static_cast<size_t>(w)].text; }
std::string_view debug_name(WorkloadType w) { return kTable[static_cast<size_t>(w)].name; }

}  // namespace syncer
