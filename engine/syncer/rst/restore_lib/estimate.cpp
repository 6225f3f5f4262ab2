#include "syncer/rst/restore_lib/estimate.h"

#include <algorithm>
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "qnspec/restore_spec.h"
#include "syncer/api_lib/api_lib.h"
#include "syncer/context/context.h"
#include "syncer/rd/params.h"

namespace syncer::rst::restore_lib {

namespace {
constexpr const char* kTarget = "syncer::rst::restore_lib";
namespace rs = qnspec::restore_spec;

std::string paths_debug(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + infra::debugfmt::quoted(v[i]);
  return s + "]";
}

std::string keys_debug(const std::vector<uint64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// One listed record into the totals: only an object's last record counts.
void count(EstimateStats& e, const rs::ListResponseItem& item) {
  if (!item.last) return;
  if (item.stat.is_folder()) {
    ++e.folder_count;
    return;
  }
  // A record without a stat is no 0-byte file: it is reported like a failed one.
  if (!item.success || item.stat.absent) {
    VLOG_ERROR(kTarget).field("op", "estimate").field("status", "error").field("record_path", item.path);
    return;
  }
  const uint64_t size = item.stat.size;
  auto it = std::find_if(e.file_distribution.begin(), e.file_distribution.end(),
                         [size](const FileDistributionBucket& b) { return b.key_range >= size; });
  if (it != e.file_distribution.end()) {
    it->file_size_stat += size;
    ++it->file_count_stat;
  }
  e.size += size;
  ++e.file_count;
}
}  // namespace

std::string debug_form(const EstimateStats& e) {
  std::string d = "[";
  for (size_t i = 0; i < e.file_distribution.size(); ++i) {
    const auto& b = e.file_distribution[i];
    d += (i ? ", " : "") + infra::debugfmt::Record("FileDistribution")
                               .field("key_range", b.key_range)
                               .field("file_size_stat", b.file_size_stat)
                               .field("file_count_stat", b.file_count_stat)
                               .finish();
  }
  d += "]";
  std::string out = "EstimateStats { file_distribution: " + d;
  out += ", size: " + std::to_string(e.size);
  out += ", file_count: " + std::to_string(e.file_count);
  out += ", folder_count: " + std::to_string(e.folder_count) + " }";
  return out;
}

boost::asio::awaitable<infra::Expected<EstimateStats, error::Error>> estimate(std::shared_ptr<context::Context> ctx,
                                                                              EstimateArgs args) {
  VLOG_INFO(kTarget)
      .field("op", "estimate")
      .field("status", "start")
      .field("paths", infra::logger::Display{paths_debug(args.paths)})
      .field("estimate_distribution_keys", infra::logger::Display{keys_debug(args.keys)});
  auto rp = ctx->read_params();
  if (!rp) co_return infra::unexpected(std::move(rp).error());
  const std::string snapshot_id = (*rp)->snapshot_id;

  EstimateStats e;
  for (auto k : args.keys) e.file_distribution.push_back(FileDistributionBucket{k, 0, 0});
  for (const auto& path : args.paths) {
    std::string cookie;
    for (;;) {
      rs::ListObjectsRequest req;
      req.path = path;
      req.cookie = cookie;
      req.snapshot_id = snapshot_id;
      req.recurse = true;
      if (args.diff_base_snapshot_id) req.diff_fetch = rs::DiffFetch{*args.diff_base_snapshot_id, true};
      req.exclude_quarantined = args.exclude_quarantined;
      auto page = co_await api_lib::fetch(ctx, std::move(req));
      if (!page) co_return infra::unexpected(std::move(page).error());
      for (const auto& item : page->paths) count(e, item);
      VLOG_INFO(kTarget)
          .field("op", "estimate")
          .field("status", "quennar-response")
          .field("path", path)
          .field("cookie", cookie)
          .field("record_count", uint64_t{page->paths.size()});
      if (page->next_cookie.empty()) {
        VLOG_INFO(kTarget).field("op", "estimate").field("status", "done-path").field("path", path);
        break;
      }
      cookie = std::move(page->next_cookie);
    }
  }
  VLOG_INFO(kTarget).field("op", "estimate").field("status", "done").field("e_stat", infra::logger::Display{debug_form(e)});
  co_return e;
}

}  // namespace syncer::rst::restore_lib
