// The operation's sync configuration: installed once, checked and with the operation's
// overrides, and the answers the stages read from it; the cache-server state.

#include <unicode/unicode.h>

#include "infra/logger.h"
#include "infra/stats.h"
#include "syncer/context/context.h"
#include "syncer/context/context_impl.h"

namespace syncer::context {

using error::Error;
using error::ErrorKind;
using qnspec::cset::GetSyncConfigRsp;
using qnspec::cset::RetryInfo;
using Tag = ErrorKind::Tag;
using Kind = TaskParams::Kind;

namespace {
constexpr std::string_view kTarget = "syncer::context";
constexpr std::string_view kBagMsg = "Invalid max_block_count in sync_config bag_info. Must be greater than 0";
constexpr std::string_view kWeightMsg = "Invalid weighting_factor in sync_config. Must be greater than 0";

// Built-in policies: init, max, exponent, duration, jitter.
constexpr RetryInfo kEndSessionPolicy{10, 1000, 2.0f, 60000, 0};
constexpr RetryInfo kNetworkCheckPolicy{500, 30000, 2.0f, 600000, 10};
RetryInfo pre_config_policy(WorkloadType w) {
  const uint32_t d = w == WorkloadType::SAPHana ? 1800000u : w == WorkloadType::EndPoint ? 1200000u : 604800000u;
  return RetryInfo{10, 30000, 2.0f, d, 20};
}

Error not_initialized() { return Error(Tag::SyncConfigNotInitialized); }
Error refused(std::string_view msg) { return Error(ErrorKind(Tag::QuennarResponseError, std::string(msg))); }

void lower_all(std::vector<std::string>& exts) {
  for (auto& e : exts) e = unicode::to_lower(e);
}

// The parameters' own policy (meta for service calls, data for object storage), if set.
std::optional<RetryInfo> param_policy(const TaskParams& p, bool meta) {
  return std::visit(
      [meta](const auto& x) -> std::optional<RetryInfo> {
        RetryInfo r;
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, network_check::NetworkCheckParams>)
          r = x.retry_info;
        else
          r = meta ? x.meta_retry_info : x.data_retry_info;
        if (r.duration == 0) return std::nullopt;
        return r;
      },
      p.v);
}
}  // namespace

infra::Expected<infra::Unit, Error> Context::set_sync_config(GetSyncConfigRsp cfg) {
  VLOG_INFO(kTarget).field("op", "init_sync_config").field("sync_config", infra::logger::Display{cfg.debug()});
  if (cfg.bag_info.default_detail.max_block_count == 0) {
    VLOG_ERROR(kTarget).field("err_msg", kBagMsg);
    return infra::unexpected(refused(kBagMsg));
  }
  for (const auto& [name, detail] : cfg.bag_info.sync_methods) {
    if (detail.max_block_count == 0) {
      VLOG_ERROR(kTarget).field("err_msg", kBagMsg).field("sync_method", name);
      return infra::unexpected(refused(kBagMsg));
    }
  }
  // Later stages divide by it.
  if (cfg.weighting_factor == 0) {
    VLOG_ERROR(kTarget).field("err_msg", kWeightMsg);
    return infra::unexpected(refused(kWeightMsg));
  }
  uint32_t data_limit = 0;
  if (auto* b = std::get_if<bkp::BackupParams>(&impl_->params.v)) data_limit = b->data_limit;
  if (auto* r = std::get_if<rd::ReadParams>(&impl_->params.v)) data_limit = r->data_limit;
  if (data_limit != 0) {
    VLOG_INFO(kTarget).field("op", "data_mover_overriding").field("data_limit", data_limit);
    cfg.concurrent_boundaries.data_limit = data_limit;
  }
  if (cfg.sync_method_map.ext)
    for (auto& rule : *cfg.sync_method_map.ext) lower_all(rule.value);
  if (cfg.compression_map.ext)
    for (auto& rule : *cfg.compression_map.ext) lower_all(rule.value);
  (void)impl_->sync_config.set(std::move(cfg));
  return infra::Unit{};
}

infra::Expected<const GetSyncConfigRsp*, Error> Context::get_sync_config() const {
  if (auto* c = impl_->sync_config.get()) return c;
  return infra::unexpected(not_initialized());
}

infra::Expected<uint32_t, Error> Context::get_bag_group_size(std::string_view sync_method) const {
  auto* c = impl_->sync_config.get();
  if (!c) return infra::unexpected(not_initialized());
  const auto& m = c->bag_info.sync_methods;
  if (auto it = m.find(std::string(sync_method)); it != m.end()) return it->second.max_block_count;
  return c->bag_info.default_detail.max_block_count;
}

infra::Expected<uint64_t, Error> Context::get_data_limit() const {
  auto* c = impl_->sync_config.get();
  if (!c) return infra::unexpected(not_initialized());
  return static_cast<uint64_t>(c->concurrent_boundaries.data_limit) << 20;
}

infra::Expected<uint64_t, Error> Context::get_special_data_limit() const {
  auto* c = impl_->sync_config.get();
  if (!c) return infra::unexpected(not_initialized());
  if (c->concurrent_boundaries.special_chunk_count != 0) return c->concurrent_boundaries.special_chunk_count;
  return 5 * static_cast<uint64_t>(c->batching_boundaries.max_special_chunks_batch);
}

infra::Expected<qnspec::cset::BatchingBoundaries, Error> Context::get_batching_boundries() const {
  auto* c = impl_->sync_config.get();
  if (!c) return infra::unexpected(not_initialized());
  return c->batching_boundaries;
}

boost::asio::awaitable<infra::Expected<RetryInfo, Error>> Context::get_qn_retry_info_with_api(std::string api) const {
  if (api.find("end_session") != std::string::npos) co_return kEndSessionPolicy;
  RetryInfo policy;
  if (auto p = param_policy(impl_->params, true)) {
    policy = *p;
  } else if (impl_->params.kind() == Kind::NetworkCheck) {
    policy = kNetworkCheckPolicy;
  } else if (auto* c = impl_->sync_config.get()) {
    policy = c->qn_retry_info;
  } else {
    auto w = get_workload_type();
    if (!w) co_return infra::unexpected(std::move(w.error()));
    policy = pre_config_policy(*w);
  }
  uint32_t override_ms = 0;
  {
    auto g = co_await impl_->qn_retry_duration.read();
    override_ms = *g;
  }
  if (override_ms != 0) policy.duration = override_ms;
  co_return policy;
}

boost::asio::awaitable<infra::Expected<RetryInfo, Error>> Context::get_cloud_retry_info() const {
  RetryInfo policy;
  if (auto p = param_policy(impl_->params, false)) {
    policy = *p;
  } else if (impl_->params.kind() == Kind::NetworkCheck) {
    policy = kNetworkCheckPolicy;
  } else if (auto* c = impl_->sync_config.get()) {
    policy = c->cloud_retry_info;
  } else {
    co_return infra::unexpected(not_initialized());
  }
  uint32_t override_ms = 0;
  {
    auto g = co_await impl_->cloud_retry_duration.read();
    override_ms = *g;
  }
  if (override_ms != 0) policy.duration = override_ms;
  co_return policy;
}

infra::Expected<RetryInfo, Error> Context::get_kw_retry_info() const {
  if (impl_->params.kind() == Kind::NetworkCheck) {
    if (auto p = param_policy(impl_->params, true)) return *p;
    return kNetworkCheckPolicy;
  }
  auto* c = impl_->sync_config.get();
  if (!c) return infra::unexpected(not_initialized());
  if (!c->tarn_hold_info)
    return infra::unexpected(Error(ErrorKind(
        Tag::Unknown,
        "Could not fetch Quillmere retry info because Quillmere configuration is not available in sync config")));
  return c->tarn_hold_info->kw_retry_info;
}

boost::asio::awaitable<void> Context::set_cloud_retry_duration(uint32_t ms) {
  VLOG_INFO(kTarget).field("op", "set_cloud_retry_duration").field("duration", ms);
  auto g = co_await impl_->cloud_retry_duration.write();
  *g = ms;
}

boost::asio::awaitable<void> Context::set_qn_retry_duration(uint32_t ms) {
  VLOG_INFO(kTarget).field("op", "set_qn_retry_duration").field("duration", ms);
  auto g = co_await impl_->qn_retry_duration.write();
  *g = ms;
}

// ---------------------------------------------------------------- cache server

bool Context::kw_configured() const {
  if (auto* c = impl_->sync_config.get()) return c->tarn_hold_configured;
  VLOG_DEBUG(kTarget).message("Tarnhold Not configured: " + not_initialized().debug());
  return false;
}

bool Context::kw_fall_back_to_cloud() const {
  auto* c = impl_->sync_config.get();
  if (!c) {
    VLOG_DEBUG(kTarget).message("Tarnhold Not configured: " + not_initialized().debug());
    return false;
  }
  if (!c->tarn_hold_info) {
    VLOG_DEBUG(kTarget).message("Tarnhold Not configured:");
    return false;
  }
  return c->tarn_hold_info->fallback_to_cloud;
}

bool Context::kw_disconnected() const { return impl_->session->kw_disconnected(); }
void Context::set_kw_disconnected(Error e) { (void)impl_->session->set_kw_disconnected_error(std::move(e)); }
std::optional<Error> Context::kw_disconnected_error() const { return impl_->session->kw_disconnected_error(); }

infra::stats::CacheStatus Context::cache_status() const {
  infra::stats::CacheStatus s;
  if (kw_configured()) {
    auto err = impl_->session->kw_disconnected_error();
    s.kw_configured = true;
    s.kw_connected = !err.has_value();
    s.kw_disconnect_error_code = err ? err->errcode() : 0;
    // A read may always fall back to the cloud.
    s.kw_fall_back_enabled = kw_fall_back_to_cloud() || impl_->params.kind() == Kind::Read;
    s.fall_back_to_cloud_occurred = err.has_value() && s.kw_fall_back_enabled;
  }
  VLOG_DEBUG(kTarget).field("op", "cache_status").field("message", s.debug());
  return s;
}

}  // namespace syncer::context
