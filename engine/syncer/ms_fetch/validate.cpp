// The checks of a multi-snapshot listing's parameters, run before any request.
#include <string>

#include "infra/logger.h"
#include "syncer/context/context.h"
#include "syncer/rd/ms_fetch.h"
#include "syncer/rd/params.h"

namespace syncer::rd {

namespace {

constexpr const char* kTarget = "syncer::ms_fetch";
constexpr int64_t kMinLimit = 2;
constexpr int64_t kMaxLimit = 16384;

using Result = infra::Expected<infra::Unit, error::Error>;

Result refuse(std::string msg, std::optional<int64_t> limit = std::nullopt) {
  using infra::logger::Level;
  if (infra::logger::enabled(Level::Error, kTarget)) {
    infra::logger::Event ev(Level::Error, kTarget);
    ev.message("msg: " + msg);
    if (limit) ev.field("limit", *limit);
  }
  return infra::unexpected(error::Error(error::ErrorKind(error::ErrorKind::Tag::UnexpectedInput, std::move(msg))));
}

// The C interface passes the limit unsigned; the service reads it as a signed number.
Result check_limit(uint64_t raw) {
  const auto limit = static_cast<int64_t>(raw);
  if (limit >= kMinLimit && limit <= kMaxLimit) return infra::Unit{};
  return refuse("Unexpected Input: Requested number of limit is not supported: " + std::to_string(limit) +
                    ". Limit  should be between 2 and " + std::to_string(kMaxLimit) + ", inclusively",
                limit);
}

Result check_range(bool has_start, bool has_end, bool latest_only) {
  if (has_start != has_end) return refuse("Unexpected Input: Both start_snapshot_id and end_snapshot_id is required.");
  if (has_start && latest_only)
    return refuse(
        "Unexpected Input: Latest_only flag should be false when start_snapshot_id and end_snapshot_id is provided.");
  return infra::Unit{};
}

// A multi-snapshot listing needs a read session bound to no snapshot.
Result check_session(const context::Context& ctx) {
  auto rp = ctx.read_params();
  if (!rp) return infra::unexpected(std::move(rp).error());
  if (!(*rp)->snapshot_id.empty()) return refuse("Unexpected Input: snapshot_id is set in Read context.");
  return infra::Unit{};
}

}  // namespace

Result MSFetchParamsV1::validate(const context::Context& ctx) const {
  if (auto r = check_limit(limit); !r) return r;
  if (auto r = check_range(start_snapshot_id.has_value(), end_snapshot_id.has_value(), latest_only); !r) return r;
  return check_session(ctx);
}

Result MSFetchParamsV2::validate(const context::Context& ctx) const {
  if (auto r = check_limit(limit); !r) return r;
  for (const auto& f : filters) {
    if (f.snapshot_range) {
      const auto& range = *f.snapshot_range;
      if (auto r = check_range(range.start_snapshot_id.has_value(), range.end_snapshot_id.has_value(), latest_only); !r)
        return r;
    }
    if (f.mtime_filter && f.mtime_filter->start_time > f.mtime_filter->end_time)
      return refuse("Unexpected Input: Start time cannot be greater than end time in mtime filter.");
  }
  return check_session(ctx);
}

}  // namespace syncer::rd
