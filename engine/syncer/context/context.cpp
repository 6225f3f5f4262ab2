#include "syncer/context/context.h"

#include <chrono>
#include <limits>
#include <utility>

#include "definitions/defs.h"
#include "infra/cpu_pool.h"
#include "infra/logger.h"
#include "infra/proc_stats.h"
#include "infra/sync/sleep.h"
#include "restsdk/restclient_params.h"
#include "syncer/api_latency.h"
#include "syncer/context/context_impl.h"
#include "syncer/observe.h"

namespace syncer::context {

using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using Kind = TaskParams::Kind;

namespace {
constexpr std::string_view kTarget = "syncer::context";

Error unknown(std::string text) { return Error(ErrorKind(Tag::Unknown, std::move(text))); }

// mem_limit x 0.66 in whole MiB without overflow; a non-zero limit never becomes 0
// (which would read as unlimited).
uint64_t backup_alloc_limit(uint64_t mem_limit) {
  uint64_t l = mem_limit / 100 * 66 + mem_limit % 100 * 66 / 100;
  return (mem_limit != 0 && l == 0) ? 1 : l;
}
}  // namespace

// ---------------------------------------------------------------- Context

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

const infra::runtime::SpannedRuntime& Context::runtime() const { return impl_->runtime; }
const TaskParams& Context::params() const { return impl_->params; }
ActiveSession& Context::session() const { return *impl_->session; }
std::shared_ptr<ActiveSession> Context::session_ref() const { return impl_->session; }
const infra::mem::Allocator& Context::allocator() const { return impl_->allocator; }
observe::SyncerStatValues& Context::stats() const { return impl_->stats; }

infra::Expected<std::shared_ptr<infra::runtime::CpuPool>, Error> Context::cpu_pool() const {
  std::lock_guard lk(impl_->cpu_mu);
  if (!impl_->cpu_pool) {
    auto p = infra::runtime::get_cpu_task_executor(impl_->params.cpu_threads());
    if (!p) return infra::unexpected(Error::cpu_pool_build(p.error()));
    impl_->cpu_pool = std::move(*p);
  }
  return impl_->cpu_pool;
}

infra::Expected<const bkp::BackupParams*, Error> Context::backup_params() const {
  switch (impl_->params.kind()) {
    case Kind::Backup: return &std::get<bkp::BackupParams>(impl_->params.v);
    case Kind::Read: return infra::unexpected(unknown("Could not fetch backup param in restore context"));
    case Kind::Expunge: return infra::unexpected(unknown("Could not fetch backup param in expunge context"));
    case Kind::NetworkCheck: break;
  }
  return infra::unexpected(unknown("Could not fetch backup param in network check context"));
}

infra::Expected<const rd::ReadParams*, Error> Context::read_params() const {
  switch (impl_->params.kind()) {
    case Kind::Read: return &std::get<rd::ReadParams>(impl_->params.v);
    case Kind::Backup: return infra::unexpected(unknown("Could not fetch restore param in backup context"));
    case Kind::Expunge: return infra::unexpected(unknown("Could not fetch restore param in expunge context"));
    case Kind::NetworkCheck: break;
  }
  return infra::unexpected(unknown("Could not fetch restore param in network check context"));
}

infra::Expected<const expunge::ExpungeParams*, Error> Context::expunge_params() const {
  switch (impl_->params.kind()) {
    case Kind::Expunge: return &std::get<expunge::ExpungeParams>(impl_->params.v);
    case Kind::Backup: return infra::unexpected(unknown("Could not fetch expunge param in backup context"));
    case Kind::Read: return infra::unexpected(unknown("Could not fetch expunge param in read context"));
    case Kind::NetworkCheck: break;
  }
  return infra::unexpected(unknown("Could not fetch expunge param in network check context"));
}

bool Context::skip_blob_hcache() const {
  auto bp = backup_params();
  return bp && (*bp)->skip_blob_hcache;
}

infra::Expected<WorkloadType, Error> Context::get_workload_type() const {
  auto w = std::visit(
      [](const auto& p) -> WorkloadType {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, network_check::NetworkCheckParams>)
          return WorkloadType::Invalid;
        else
          return p.workload_type;
      },
      impl_->params.v);
  if (w == WorkloadType::Invalid) {
    VLOG_ERROR(kTarget).message("get_workload_type: Invalid Workload Type provided.");
    return infra::unexpected(Error(Tag::InvalidWorkloadType));
  }
  return w;
}

void Context::set_snapshot_id(std::string id) { (void)impl_->snapshot_id.set(std::move(id)); }
std::optional<std::string> Context::snapshot_id() const { return impl_->snapshot_id.cloned(); }
void Context::set_checksum_algo(std::string algo) { (void)impl_->checksum_algo.set(std::move(algo)); }
std::optional<std::string> Context::checksum_algo() const { return impl_->checksum_algo.cloned(); }
void Context::set_resyncinfo(qnspec::snapshot::ResyncInfo info) { (void)impl_->resync_info.set(std::move(info)); }

bool Context::cache_resync() const {
  if (auto* r = impl_->resync_info.get()) return r->cache_resync;
  VLOG_ERROR(kTarget).message("Resync Info not set in context, failed in cache_resync");
  return false;
}

infra::Expected<std::string, Error> Context::get_mode() const {
  if (auto* r = impl_->resync_info.get()) return r->mode;
  VLOG_ERROR(kTarget).message("Resync Info not set in context, failed in get_mode");
  return infra::unexpected(unknown("Resync Info not set in context"));
}

infra::Expected<std::string, Error> Context::get_stage() const {
  if (auto* r = impl_->resync_info.get()) return r->stage;
  VLOG_ERROR(kTarget).message("Resync Info not set in context, , failed in get_stage");
  return infra::unexpected(unknown("Resync Info not set in context"));
}

infra::Expected<uint64_t, Error> Context::get_resync_id() const {
  if (auto* r = impl_->resync_info.get()) return r->resync_id;
  VLOG_ERROR(kTarget).message("Resync Info not set in context, failed in get_resync_id");
  return infra::unexpected(unknown("Resync Info not set in context"));
}

void Context::set_err(Error e) {
  if (impl_->err.set(std::move(e))) impl_->session->notify_fatal();
}

Error Context::report_error(Error e) {
  auto span = infra::logger::Span::make(infra::logger::Level::Info, kTarget, "report_error");
  auto entered = span.enter();
  switch (e.tag()) {
    case Tag::SessionCorrupted:
    case Tag::SessionAlreadyCancelled:
    case Tag::SessionAlreadyEnded:
      e.set_abort_hint();
      set_err(e);
      break;
    case Tag::NoSuchPath:
    case Tag::FileNotFound:
    case Tag::SnapshotIdNotFound:
      return e;
    case Tag::ChannelSend:
    case Tag::HCacheNotInitialized:
      e.set_abort_hint();
      break;
    default:
      break;
  }
  if (impl_->params.kind() == Kind::Backup) {
    if (e.tag() == Tag::BackupEquation) {
      e.set_abort_hint();
    } else if (e.tag() == Tag::BackupWindowExpired) {
      e.set_abort_hint();
      set_err(e);
    }
  }
  (void)impl_->err_reported.set(true);
  return e;
}

bool Context::err_reported() const { return impl_->err_reported.has_value(); }

std::optional<Error> Context::fatal_err() const {
  if (auto* e = impl_->job_aborted.get()) return *e;
  if (auto* e = impl_->err.get()) return *e;
  return impl_->session->fatal_err();
}

boost::asio::awaitable<Error> Context::wait_fatal_err() const {
  co_await impl_->session->wait_for_fatal([this] { return fatal_err().has_value(); });
  co_return *fatal_err();
}

void Context::set_job_aborted() {
  if (impl_->job_aborted.set(Error(Tag::JobAborted))) impl_->session->notify_fatal();
  if (is_paused()) {
    VLOG_INFO(kTarget).message("abort called during pause, resuming pause.");
    resume();
  }
}

bool Context::set_hc_gen_incremented() {
  std::lock_guard lk(impl_->hc_gen_mu);
  return !std::exchange(impl_->hc_gen_incremented, true);
}

void Context::clear_hc_gen_incremented() {
  std::lock_guard lk(impl_->hc_gen_mu);
  impl_->hc_gen_incremented = false;
}

infra::sync::Semaphore& Context::hc_gen_lock() const { return impl_->hc_gen_lock; }

void Context::update_stat(observe::SyncerStat stat) const { impl_->stats.update(std::move(stat)); }

void Context::report_qnapi_start() const { impl_->stats.qnapi_start.fetch_add(1, std::memory_order_relaxed); }
void Context::report_qnapi_retry() const { impl_->stats.qnapi_retry.fetch_add(1, std::memory_order_relaxed); }
void Context::report_s3api_start() const { impl_->stats.s3api_start.fetch_add(1, std::memory_order_relaxed); }
void Context::report_s3api_retry() const { impl_->stats.s3api_retry.fetch_add(1, std::memory_order_relaxed); }

void Context::report_qnapi_success_with_latency(std::string_view api, uint64_t latency_ms) const {
  impl_->stats.qnapi_success.fetch_add(1, std::memory_order_relaxed);
  if (auto o = impl_->session->observer()) o->send(observe::QnApiSuccess{api_latency::critical_qnapi_idx(api), latency_ms});
}

void Context::report_qnapi_failure(const Error& e) const {
  impl_->stats.qnapi_failure.fetch_add(1, std::memory_order_relaxed);
  if (auto o = impl_->session->observer()) o->send(observe::QnApiFailure{network_disconnect(e)});
}

void Context::report_s3api_success_with_latency(std::string_view api, uint64_t latency_ms) const {
  impl_->stats.s3api_success.fetch_add(1, std::memory_order_relaxed);
  if (auto o = impl_->session->observer()) o->report_s3api_success_with_latency(api, latency_ms);
}

void Context::report_s3api_failure(const Error& e) const {
  impl_->stats.s3api_failure.fetch_add(1, std::memory_order_relaxed);
  if (auto o = impl_->session->observer()) o->send(observe::S3ApiFailure{network_disconnect(e)});
}

boost::asio::awaitable<void> Context::register_channel_probe(std::string name, observe::ChannelProbe probe) const {
  auto o = impl_->session->observer();
  if (!o) co_return;
  co_await o->register_channel_probe(std::move(name), std::move(probe));
}

void Context::pause() {
  VLOG_INFO(kTarget).message("Setting pause event");
  if (impl_->job_aborted.has_value()) {
    VLOG_ERROR(kTarget).message("Denied Pause: job-aborted");
    return;
  }
  if (impl_->session->session_ended()) {
    VLOG_ERROR(kTarget).message("Denied Pause: session-ended");
    return;
  }
  impl_->session->pause_event().set(true);
}

void Context::resume() {
  VLOG_INFO(kTarget).message("Setting resume event");
  impl_->session->pause_event().set(false);
}

bool Context::is_paused() const { return impl_->session->pause_event().get(); }

void Context::refresh_bwlimit(uint64_t bytes_per_sec) {
  VLOG_INFO(kTarget).message("refresh_bwlimit, limit=" + std::to_string(bytes_per_sec));
  auto limiter = impl_->session->limiter();  // shares the clients' budget
  limiter.set_rate(bytes_per_sec);
}

std::vector<std::string> Context::get_inuse_nwinterfaces() const {
  std::vector<std::string> out;
  const ServiceClient* clients[] = {&impl_->session->s3_api(), &impl_->session->kw_api(), &impl_->session->api()};
  for (auto* c : clients)
    if (auto n = c->get_interface_name(); !n.empty()) out.push_back(std::move(n));
  return out;
}

infra::Expected<infra::Unit, Error> Context::set_file_limit(uint64_t limit) {
  if (limit == 0)
    return infra::unexpected(Error(ErrorKind(Tag::InvalidReadParams, "file limit must be greater than zero")));
  auto rp = read_params();
  if (!rp) return infra::unexpected(std::move(rp.error()));
  if (!impl_->file_allocator.set(rst::fileio::WeightedFileAllocator::new_(limit, (*rp)->file_weight_factor)))
    return infra::unexpected(Error(ErrorKind(Tag::InvalidReadParams, "file limit is already set")));
  return infra::Unit{};
}

std::shared_ptr<rst::fileio::WeightedFileAllocator> Context::file_allocator() const {
  if (auto* a = impl_->file_allocator.get()) return *a;
  return nullptr;
}

bool network_disconnect(const Error& e) {
  if (e.tag() != Tag::Network) return false;
  const auto& t = e.kind().text_value();
  return !defs::qn::is_http_incomplete_msg_error(t) && !defs::qn::is_http_stream_error(t);
}

// ---------------------------------------------------------------- window watch

namespace {
// A sleep of `secs` seconds that never overflows the clock: past its range it waits
// until the end of the clock's range instead.
std::chrono::nanoseconds saturating_sleep(uint64_t secs) {
  using namespace std::chrono;
  const auto now = infra::clock::now().time_since_epoch();
  const auto room = nanoseconds::max() - duration_cast<nanoseconds>(now) - hours(24);
  const uint64_t max_secs = static_cast<uint64_t>(duration_cast<seconds>(room).count());
  return secs >= max_secs ? duration_cast<nanoseconds>(seconds(max_secs)) : duration_cast<nanoseconds>(seconds(secs));
}
}  // namespace

boost::asio::awaitable<void> Context::abort_on_window_expiry(std::shared_ptr<Context> ctx) {
  auto bp = ctx->backup_params();
  if (!bp) co_return;
  const uint64_t expiry = (*bp)->window_expiry;
  if (expiry == 0) {
    VLOG_INFO(kTarget).message("Unlimited backup window!");
    co_return;
  }
  const auto now = infra::clock::system_now().time_since_epoch();
  if (now.count() < 0) {
    auto e = unknown("Unix epoch time is not valid second time provided was later than self");
    VLOG_ERROR(kTarget).message("error in abort on window expire").field("err", e.to_string());
    (void)ctx->report_error(std::move(e));
    co_return;
  }
  const uint64_t now_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  if (expiry > now_secs) {
    const uint64_t remaining = expiry - now_secs;
    VLOG_INFO(kTarget).message("Sleeping for " + std::to_string(remaining) +
                               " secs to wait for backup window expiration ...");
    auto gone = ctx->impl_->on_drop();
    std::weak_ptr<Context> weak = ctx;
    ctx.reset();
    auto woke = co_await gone.recv_timeout(saturating_sleep(remaining));
    if (woke || woke.error() != infra::sync::oneshot::RecvError::TimedOut) co_return;  // context gone
    ctx = weak.lock();
    if (!ctx) co_return;
  } else {
    VLOG_INFO(kTarget).message("Backup Window already expired!");
  }
  Error e(Tag::BackupWindowExpired);
  VLOG_ERROR(kTarget).message("Backup window expired").field("err", e.to_string());
  (void)ctx->report_error(std::move(e));
}

// ---------------------------------------------------------------- builder

ContextBuilder::ContextBuilder(std::unique_ptr<TaskParams> p) : params_(std::move(p)) {}
ContextBuilder::ContextBuilder(ContextBuilder&&) noexcept = default;
ContextBuilder& ContextBuilder::operator=(ContextBuilder&&) noexcept = default;
ContextBuilder::~ContextBuilder() = default;

ContextBuilder ContextBuilder::new_(TaskParams params) {
  return ContextBuilder(std::make_unique<TaskParams>(std::move(params)));
}

ContextBuilder&& ContextBuilder::with_runtime(infra::runtime::SpannedRuntime rt) && {
  runtime_ = std::make_unique<infra::runtime::SpannedRuntime>(std::move(rt));
  return std::move(*this);
}

ContextBuilder&& ContextBuilder::with_client_factory(std::shared_ptr<ClientFactory> f) && {
  factory_ = std::move(f);
  return std::move(*this);
}

infra::Expected<restsdk::restclient::RestClientParams, Error> ContextBuilder::get_client_params() {
  const TaskParams& p = *params_;
  auto proxies = p.proxy().get_qnproxy_list();
  if (!proxies) return infra::unexpected(std::move(proxies.error()));
  if (p.kind() != Kind::NetworkCheck) limiter_.set_rate(p.bw_limit());
  auto c = restsdk::restclient::RestClientParams::default_();
  c.proxies = std::move(*proxies);
  if (auto* b = std::get_if<bkp::BackupParams>(&p.v)) c.nw_filter = b->nw_filter;
  if (auto* n = std::get_if<network_check::NetworkCheckParams>(&p.v)) c.nw_filter = n->nwfilter_params;
  c.limiter = limiter_;
  c.connect_timeout = p.connect_timeout();
  c.meta_timeout = p.meta_timeout();
  c.data_timeout = p.data_timeout();
  c.ssl_insecure = p.ssl_insecure();
  c.codec = p.kind() != Kind::NetworkCheck && p.codec() != 0 ? defs::lumarc::Codec::Json : defs::lumarc::Codec::Msgpack;
  return c;
}

infra::Expected<std::shared_ptr<Context>, Error> ContextBuilder::build() && {
  if (!runtime_) return infra::unexpected(unknown("Context built without a runtime"));
  auto rt = std::move(*runtime_);
  runtime_.reset();
  return std::move(*this).build_with_runtime(std::move(rt));
}

infra::Expected<std::shared_ptr<Context>, Error> ContextBuilder::build_with_runtime(
    infra::runtime::SpannedRuntime rt) && {
  infra::mem::log_init();
  infra::proc_stats::log_nofile_rlimit();
  auto factory = factory_ ? factory_ : default_client_factory();
  if (!factory) return infra::unexpected(unknown("no service client available"));
  const TaskParams& p = *params_;

  auto qp = get_client_params();
  if (!qp) return infra::unexpected(std::move(qp.error()));
  auto api = factory->new_qn_api(p.host(), std::move(*qp));
  if (!api) return infra::unexpected(std::move(api.error()));

  auto sp = get_client_params();
  if (!sp) return infra::unexpected(std::move(sp.error()));
  auto s3 = factory->new_s3_api(**api, std::move(*sp));
  if (!s3) return infra::unexpected(std::move(s3.error()));

  auto kp = get_client_params();
  if (!kp) return infra::unexpected(std::move(kp.error()));
  kp->proxies = {qnproxy::Proxy()};
  const auto* bp = std::get_if<bkp::BackupParams>(&p.v);
  kp->limiter = infra::RateLimiter(bp ? bp->kw_bw_limit : 0);
  kp->ssl_insecure = p.kw_ssl_insecure();
  auto kw = factory->new_kw_api(**api, std::move(*kp));
  if (!kw) return infra::unexpected(std::move(kw.error()));

  uint64_t alloc_limit = 0, alignment = 1;
  if (bp) {
    alloc_limit = backup_alloc_limit(bp->mem_limit);
    alignment = bp->buffer_alignment;
  } else if (auto* r = std::get_if<rd::ReadParams>(&p.v)) {
    alloc_limit = r->mem_limit;
    alignment = r->buffer_alignment;
  }

  if (infra::logger::enabled(infra::logger::Level::Info, kTarget)) {
    infra::logger::Event ev(infra::logger::Level::Info, kTarget);
    ev.field("op", "build_with_runtime").field("build_type", p.kind_name()).field("params", p.debug());
    if (bp) ev.field("src_alloc_limit", alloc_limit);
  }

  std::shared_ptr<infra::runtime::CpuPool> pool;
  if (p.kind() == Kind::NetworkCheck) {
    pool = infra::runtime::existing_cpu_task_executor();
  } else {
    auto made = infra::runtime::get_cpu_task_executor(p.cpu_threads());
    if (!made) return infra::unexpected(Error::cpu_pool_build(made.error()));
    pool = std::move(*made);
  }

  qnspec::session::Session record;
  std::string tenant;
  std::visit(
      [&](const auto& x) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(x)>, network_check::NetworkCheckParams>) {
          record = x.session;
          tenant = x.tenant_id;
        }
      },
      p.v);
  auto session = std::make_shared<ActiveSession>(std::move(*api), std::move(*s3), std::move(*kw), std::move(record),
                                                 std::move(tenant), limiter_);

  auto impl = std::make_unique<Context::Impl>(std::move(rt), std::move(*params_), std::move(session), std::move(pool),
                                              infra::mem::Allocator::new_(alloc_limit, alignment));
  params_.reset();
  if (auto* r = std::get_if<rd::ReadParams>(&impl->params.v); r && r->file_limit != 0)
    (void)impl->file_allocator.set(rst::fileio::WeightedFileAllocator::new_(r->file_limit, r->file_weight_factor));
  return std::make_shared<Context>(std::move(impl));
}

}  // namespace syncer::context
