#pragma once
// What a multi-snapshot listing asks for: the first form (also the ranged form,
// with both snapshot ids present) or the second, filtered form.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "infra/expected.h"
#include "qnspec/list_request.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::rd {

struct MSFetchParamsV1 {
  std::string cookie;
  std::string path;  // raw bytes
  std::optional<std::string> start_snapshot_id;
  std::optional<std::string> end_snapshot_id;
  bool latest_only = false;
  bool recurse = false;
  uint64_t limit = 0;
  std::optional<std::vector<std::string>> include_attrs;  // absent when the caller gave none

  // Before anything is sent (syncer/ms_fetch): 100035 for the first rule broken.
  infra::Expected<infra::Unit, error::Error> validate(const context::Context& ctx) const;
};

struct MSFetchParamsV2 {
  std::string cookie;
  bool exclude_quarantined = false;
  std::vector<qnspec::restore_spec::ListMultiSnapshotsFilterV2> filters;
  std::optional<std::vector<std::string>> include_attrs;
  bool include_deleted_rp = false;
  bool latest_only = false;
  uint64_t limit = 0;
  std::string path;  // raw bytes
  std::string path_snapshot_id;
  bool recurse = false;
  std::optional<qnspec::restore_spec::PathRange> path_range;

  infra::Expected<infra::Unit, error::Error> validate(const context::Context& ctx) const;
};

class MSFetchParams {
 public:
  std::variant<MSFetchParamsV1, MSFetchParamsV2> v;
  // Fields in declared order; filters and range by count and presence only.
  std::string debug() const;
};

}  // namespace syncer::rd
