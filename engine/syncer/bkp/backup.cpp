// The backup session: snapshot start and commit, resync updates, the sync-method choice
// and the small synchronous reads of the C interface.

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>

#include <openssl/crypto.h>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/mem.h"
#include "infra/runtime.h"
#include "infra/stats.h"
#include "qnspec/endpoints.h"
#include "qnspec/sync_config.h"
#include "restsdk/generic.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/bkp/cset_attr.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/lib.h"
#include "syncer/context/context.h"
#include "syncer/context/context_impl.h"
#include "syncer/context/qn_call.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/retry.h"
#include "syncer/stats.h"
#include "unicode/unicode.h"

namespace syncer::bkp::backup {

using error::Error;
using error::ErrorKind;
using infra::Expected;
using infra::Unit;
using infra::unexpected;
using infra::debugfmt::quoted;
using Tag = ErrorKind::Tag;
using RestError = restsdk::error::Error;
namespace labels = qnspec::endpoints::labels;

namespace {

constexpr const char* kTarget = "syncer::bkp::backup";
constexpr std::string_view kSkipBlobAttr = "skip-blob-hcache";
constexpr std::string_view kIgnorableCommitCode = "QuennarControl-1018";
constexpr std::string_view kToggleText = "skip_blob_hcache cannot be disabled once enabled for a cset";
const std::vector<uint8_t>& true_bytes() {
  static const std::vector<uint8_t> v{'t', 'r', 'u', 'e'};
  return v;
}
// Workload kinds whose files follow the general rules (bit = the kind's position).
constexpr uint32_t kGeneralRulesMask = 0x7B7BE80B;

namespace generic = restsdk::restclient::generic;

// Call 3: POST .../snapshots.
boost::asio::awaitable<Expected<qnspec::snapshot::StartSnapRsp, RestError>> start_snapshot(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session, const qnspec::snapshot::StartSnapReq& req) {
  auto op = context::qn_post<qnspec::snapshot::StartSnapRsp>(
      api, session, qnspec::endpoints::snapshots_url(api.client().base_url(), req.storage_id, req.cset_id), req);
  auto rsp = co_await std::move(op);
  co_return rsp;
}

// Call 4: PATCH .../snapshots.
boost::asio::awaitable<Expected<qnspec::snapshot::CommitSnapRsp, RestError>> commit_snapshot(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session, const qnspec::snapshot::CommitSnapReq& req) {
  const auto& rc = api.client();
  auto client = rc.select_client();
  std::string url = qnspec::endpoints::snapshots_url(rc.base_url(), req.storage_id, req.cset_id);
  const generic::RequestHeaderOptions opts{true, rc.codec(), generic::TokenKind::Access};
  auto op = generic::patch<qnspec::snapshot::CommitSnapRsp>(*client, std::move(url), session, opts, req);
  auto rsp = co_await std::move(op);
  co_return rsp;
}

// Call 5: PATCH .../resync.
boost::asio::awaitable<Expected<qnspec::cset::UpdateResyncRsp, RestError>> update_resync_call(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session, uint32_t storage_id, uint32_t cset_id,
    const qnspec::cset::ResyncInfo& req) {
  const auto& rc = api.client();
  auto client = rc.select_client();
  std::string url = qnspec::endpoints::resync_url(rc.base_url(), storage_id, cset_id);
  const generic::RequestHeaderOptions opts{true, rc.codec(), generic::TokenKind::Access};
  auto op = generic::patch<qnspec::cset::UpdateResyncRsp>(*client, std::move(url), session, opts, req);
  auto rsp = co_await std::move(op);
  co_return rsp;
}

const BackupParams& params_of(const context::Context& ctx) {
  // A backup session's context always carries backup parameters.
  return **ctx.backup_params();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quoted(v[i]);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------- path rules

// The configuration's file-path rules, compiled once. A pattern RE2 refuses keeps its
// place with no program, so the choice logs and skips it.
class PathRules {
 public:
  struct Rule {
    std::string pattern;
    std::string sync_method;
    std::unique_ptr<RE2> re;  // null: refused
    std::string compile_error;
  };
  explicit PathRules(const qnspec::cset::SyncMethodMap& map) {
    if (!map.filepath) return;
    for (const auto& r : *map.filepath) {
      Rule rule{r.value, r.sync_method, nullptr, {}};
      RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(r.value, opts);
      if (re->ok()) rule.re = std::move(re);
      else rule.compile_error = re->error();
      rules.push_back(std::move(rule));
    }
  }
  std::vector<Rule> rules;
};

const PathRules& BackupInner::path_rules() const {
  if (const auto* p = path_rules_.get()) return **p;
  auto cfg = ctx_->get_sync_config();
  auto rules = std::make_shared<const PathRules>(cfg ? (*cfg)->sync_method_map : qnspec::cset::SyncMethodMap{});
  // A configuration not yet installed gives no rules and is not cached.
  if (!cfg) {
    static const PathRules kNone{qnspec::cset::SyncMethodMap{}};
    return kNone;
  }
  (void)path_rules_.set(std::move(rules));
  return **path_rules_.get();
}

// ---------------------------------------------------------------- construction

namespace {
std::mutex g_table_mu;
std::shared_ptr<const pipe::pipeline::StageTable> g_table;  // guarded by g_table_mu
}  // namespace

void install_stage_table(std::shared_ptr<const pipe::pipeline::StageTable> table) {
  std::lock_guard lk(g_table_mu);
  g_table = std::move(table);
}

std::shared_ptr<const pipe::pipeline::StageTable> session_stage_table() {
  std::lock_guard lk(g_table_mu);
  if (g_table) return g_table;
  // The production table is a static that lives as long as the process.
  return std::shared_ptr<const pipe::pipeline::StageTable>(std::shared_ptr<void>(),
                                                           &pipe::pipeline::production_stage_table());
}

BackupInner::BackupInner(std::shared_ptr<context::Context> ctx, pipe::pipeline::Pipeline pipeline,
                         waitg::waitgroup::WaitGroup outstanding_files, HcSlot hc_manager)
    : ctx_(std::move(ctx)),
      pipeline_(std::move(pipeline)),
      outstanding_files_(std::move(outstanding_files)),
      hc_manager_(std::move(hc_manager)) {
  // The configuration is installed before a session exists: compile its rules here,
  // on the command's task, rather than on the first caller of get_sync_method.
  (void)path_rules();
}

BackupInner::~BackupInner() = default;

boost::asio::awaitable<Expected<std::shared_ptr<BackupInner>, Error>> BackupInner::with_context(
    BackupParams params, infra::runtime::SpannedRuntime rt, const pipe::pipeline::StageTable& stages) {
  auto factory = context::default_client_factory();
  if (!factory) factory = std::make_shared<context::RestClientFactory>();
  auto built = context::ContextBuilder::new_(context::TaskParams{std::move(params)})
                   .with_runtime(std::move(rt))
                   .with_client_factory(std::move(factory))
                   .build();
  if (!built) co_return unexpected(std::move(built).error());
  std::shared_ptr<context::Context> ctx = std::move(*built);

  VLOG_INFO(kTarget)
      .message(std::string("OpenSSL version: ") + OpenSSL_version(OPENSSL_VERSION))
      .field("op", "with_context");

  auto started = co_await context::Context::start(ctx);
  if (!started) {
    // The background work started so far ends with the session mark; the end call
    // itself stays the caller's.
    ctx->session().set_session_ended();
    co_return unexpected(std::move(started).error());
  }
  auto pipeline = co_await pipe::pipeline::Pipeline::new_(ctx, stages);
  if (!pipeline) {
    ctx->session().set_session_ended();
    co_return unexpected(std::move(pipeline).error());
  }
  co_return std::make_shared<BackupInner>(ctx, std::move(*pipeline), waitg::waitgroup::WaitGroup::new_(),
                                          std::make_shared<infra::sync::OnceCell<hc::SharedManager>>());
}

// ---------------------------------------------------------------- snapshot start

boost::asio::awaitable<Expected<qnspec::snapshot::StartSnapRsp, Error>> BackupInner::start() {
  VLOG_INFO(kTarget).message("starting snapshot");
  const BackupParams& p = params_of(*ctx_);
  const qnspec::snapshot::StartSnapReq req{p.storage_id, p.cset_id};
  auto call = context::run_qn_call<qnspec::snapshot::StartSnapRsp>(
      ctx_, labels::kStartSnapshot,
      [&req](const restsdk::api::QnApi& api, const qnspec::session::Session& s) { return start_snapshot(api, s, req); });
  auto rsp = co_await std::move(call);
  if (!rsp) co_return unexpected(std::move(rsp).error());

  ctx_->set_snapshot_id(rsp->snapshot_id);
  ctx_->set_checksum_algo(rsp->checksum_algo);
  ctx_->set_resyncinfo(rsp->resync_info);

  if (ctx_->cache_resync() && !ctx_->kw_configured()) {
    VLOG_ERROR(kTarget).message("KWNotConfigured: expecting kw to be configured for kw resync");
    co_return unexpected(Error(Tag::QuillmereNotConfigured));
  }
  const auto& stored = ctx_->impl().resync_info;
  std::string msg = "resync_info=";
  msg += stored.get() ? stored.get()->debug() : rsp->resync_info.debug();
  msg += ", checksum_algo=";
  msg += quoted(ctx_->checksum_algo().value_or(rsp->checksum_algo));
  msg += ". Successfully started snapshot.";
  VLOG_INFO(kTarget)
      .message(msg)
      .field("op", "start_snapshot")
      .field("current_snap_id", ctx_->snapshot_id().value_or(rsp->snapshot_id));

  auto toggle = co_await validate_skip_blob_hcache_toggle();
  if (!toggle) co_return unexpected(std::move(toggle).error());
  co_return std::move(*rsp);
}

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::validate_skip_blob_hcache_toggle() {
  std::vector<std::string> names{std::string(kSkipBlobAttr)};
  auto got = co_await get_cset_attr(std::move(names), std::string());
  if (!got) co_return unexpected(std::move(got).error());
  bool cloud = false;
  for (const auto& a : got->attributes) {
    if (a.name == kSkipBlobAttr && a.value && *a.value == true_bytes()) cloud = true;
  }
  const bool param = ctx_->skip_blob_hcache();
  if (cloud && !param) {
    VLOG_ERROR(kTarget).field("op", "validate_skip_blob_hcache_toggle").field("error", kToggleText);
    co_return unexpected(Error(ErrorKind(Tag::ToggleNotAllowed, std::string(kToggleText))));
  }
  if (!cloud && param) {
    VLOG_INFO(kTarget)
        .field("op", "validate_skip_blob_hcache_toggle")
        .field("status", "First time enable, setting cset attribute");
    std::vector<qnspec::cset::SetCsetAttrData> items{{std::string(kSkipBlobAttr), true_bytes()}};
    auto set = co_await cset_attr::set_cset_attr(ctx_, std::move(items));
    if (!set) co_return unexpected(std::move(set).error());
    co_return Unit{};
  }
  VLOG(infra::logger::Level::Debug, kTarget)
      .field("op", "validate_skip_blob_hcache_toggle")
      .field("cloud_enabled", cloud)
      .field("param_enabled", param)
      .field("status", "Validation successful");
  co_return Unit{};
}

boost::asio::awaitable<Expected<qnspec::cset::GetCsetAttrRsp, Error>> BackupInner::get_cset_attr(
    std::vector<std::string> names, std::string page_token) {
  VLOG_INFO(kTarget)
      .field("op", "get_cset_attr")
      .field("attrlist_len", static_cast<uint64_t>(names.size()))
      .field("next_page_token_len", static_cast<uint64_t>(page_token.size()));
  auto r = co_await cset_attr::get_cset_attr(ctx_, std::move(names), std::move(page_token));
  co_return r;
}

// ---------------------------------------------------------------- sync method

std::string BackupInner::get_sync_method(const std::string& path, FileStat stat,
                                         const std::optional<std::string>& prev_sync_method, bool no_blob) {
  if (prev_sync_method && !prev_sync_method->empty() && *prev_sync_method != "FileBlob") return *prev_sync_method;
  auto cfg = ctx_->get_sync_config();
  if (!cfg) return {};  // a session's configuration is installed before it exists
  const qnspec::cset::SyncMethodMap& map = (*cfg)->sync_method_map;
  const auto workload = static_cast<uint32_t>(params_of(*ctx_).workload_type);
  const bool general = workload < 32 && ((kGeneralRulesMask >> workload) & 1u) != 0;
  if (!general && map.workloads) return map.workloads->sync_method;

  if (!no_blob && map.size) {
    for (const auto& r : *map.size)
      if (static_cast<uint64_t>(r.value) > stat.size) return r.sync_method;
  }
  if (map.ext) {
    const std::string ext = lower(lib::get_file_extension(path));
    for (const auto& r : *map.ext)
      if (std::find(r.value.begin(), r.value.end(), ext) != r.value.end()) return r.sync_method;
  }
  const PathRules& rules = path_rules();
  if (!rules.rules.empty()) {
    const bool utf8 = unicode::is_valid_utf8(path);
    for (const auto& r : rules.rules) {
      if (!r.re) {
        VLOG_ERROR(kTarget)
            .message("Failed to compile regex pattern=" + quoted(r.pattern) + " for path=" + quoted(path) +
                     " error=" + quoted(r.compile_error))
            .field("op", "get_sync_method");
        continue;
      }
      if (!utf8) {
        VLOG_ERROR(kTarget).message("Failed to convert path=" + quoted(path) + " to string").field("op", "get_sync_method");
        continue;
      }
      if (RE2::PartialMatch(path, *r.re)) return r.sync_method;
    }
  }
  return map.default_rule.sync_method;
}

// ---------------------------------------------------------------- statistics and state

Stats BackupInner::stats() const {
  const observe::SyncerStatValues& v = ctx_->stats();
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  auto pool = [](const context::ServiceClient& c) { return c.http_stats().value_or(context::HttpClientStats{}); };
  const auto qn = pool(ctx_->session().api());
  const auto s3 = pool(ctx_->session().s3_api());
  const auto kw = pool(ctx_->session().kw_api());
  Stats s;
  // No network-retry statistics record is kept by the client set: the first four stay 0.
  s.data_transferred_to_cloud = ld(v.comp_bytes_uploaded_cloud);
  s.data_transferred_to_cache = ld(v.comp_bytes_uploaded_cache);
  s.src_data_transferred_to_cloud = ld(v.src_bytes_uploaded_cloud);
  s.src_data_transferred_to_cache = ld(v.src_bytes_uploaded_cache);
  s.hc_deduped_size = ld(v.hc_deduped_size);
  s.probe_deduped_size = ld(v.probe_deduped_size);
  s.upload_deduped_size = ld(v.upload_deduped_size);
  s.failed_blocks_on_cloud = ld(v.failed_blocks_on_cloud);
  s.failed_blocks_on_cache = ld(v.failed_blocks_on_cache);
  s.failed_blocks_on_quennar = ld(v.failed_blocks_on_quennar);
  s.bag_count = ld(v.bag_count);
  s.blocks_bagged_count = ld(v.blocks_bagged_count);
  s.src_bytes_bagged = ld(v.src_bytes_bagged);
  s.comp_bytes_bagged = ld(v.comp_bytes_bagged);
  s.qn_bytes_inbound = qn.rsp_bytes;
  s.s3_bytes_inbound = s3.rsp_bytes;
  s.kw_bytes_inbound = kw.rsp_bytes;
  s.qn_bytes_outbound = qn.req_bytes;
  s.s3_bytes_outbound = s3.req_bytes;
  s.kw_bytes_outbound = kw.req_bytes;
  s.hc_rebuild_block_bmaps_write_elapsed = ld(v.hc_rebuild_block_bmaps_write_elapsed);
  s.hc_rebuild_blob_bmaps_write_elapsed = ld(v.hc_rebuild_blob_bmaps_write_elapsed);
  s.hc_rebuild_block_bmaps_written = ld(v.hc_rebuild_block_bmaps_written);
  s.hc_rebuild_blob_bmaps_written = ld(v.hc_rebuild_blob_bmaps_written);
  s.hc_rebuild_fetch_elapsed = ld(v.hc_rebuild_fetch_elapsed);
  s.hc_rebuild_fetch_count = ld(v.hc_rebuild_fetch_count);
  s.hc_rebuild_objects_received = ld(v.hc_rebuild_objects_received);
  s.hc_rebuild_bmaps_received = ld(v.hc_rebuild_bmaps_received);
  s.smap_rebuild_objects_written = ld(v.smap_rebuild_objects_written);
  s.smap_rebuild_objects_sent = ld(v.smap_rebuild_objects_sent);
  s.checkpoint_disk_write_elapsed = ld(v.checkpoint_disk_write_elapsed);
  return s;
}

State BackupInner::state() const {
  State s;
  if (const Error* e = ctx_->impl().err.get()) s.window_expired = e->tag() == Tag::BackupWindowExpired;
  s.is_paused = ctx_->is_paused();
  return s;
}

infra::stats::CacheStatus BackupInner::cache_status() const { return ctx_->cache_status(); }

std::map<std::string, uint64_t> BackupInner::get_probe_deduped_sync_method_map() const {
  auto m = ctx_->stats().get_probe_deduped_sync_method_map();
  return {m.begin(), m.end()};
}

std::vector<std::string> BackupInner::get_inuse_nwinterfaces() const { return ctx_->get_inuse_nwinterfaces(); }

std::optional<qnconnector::NWInterface> BackupInner::get_data_network_interface() const {
  auto api = context::rest_data_api(ctx_->session().s3_api());
  if (!api) return std::nullopt;
  return (*api)->get_inuse_nwinterfaces();
}

std::optional<qnconnector::NWInterface> BackupInner::get_meta_network_interface() const {
  auto api = context::rest_qn_api(ctx_->session().api());
  if (!api) return std::nullopt;
  return (*api)->get_inuse_nwinterfaces();
}

uint64_t BackupInner::max_small_attr_size() const {
  auto b = ctx_->get_batching_boundries();
  return b ? static_cast<uint64_t>(b->max_small_attr_size) : 0;
}

void BackupInner::pause() { ctx_->pause(); }
void BackupInner::resume() { ctx_->resume(); }
void BackupInner::refresh_bwlimit(uint64_t bytes_per_second) { ctx_->refresh_bwlimit(bytes_per_second); }
void BackupInner::free_mem(infra::mem::Buffer buf) { ctx_->allocator().free(buf); }
void BackupInner::update_stat(observe::SyncerStat s) { ctx_->update_stat(std::move(s)); }
Error BackupInner::report_error(Error e) { return ctx_->report_error(std::move(e)); }

// ---------------------------------------------------------------- snapshot commit

boost::asio::awaitable<Expected<qnspec::snapshot::CommitSnapRsp, Error>> BackupInner::commit(
    int64_t custom_ts, int64_t utc_off, std::vector<std::string> tags,
    std::vector<std::pair<std::string, std::vector<uint8_t>>> event_attrs) {
  auto r = co_await commit_inner(custom_ts, utc_off, std::move(tags), std::move(event_attrs));
  if (r) {
    VLOG_INFO(kTarget).field("op", "commit").field("info", r->debug());
  }
  co_return r;
}

boost::asio::awaitable<Expected<qnspec::snapshot::CommitSnapRsp, Error>> BackupInner::commit_inner(
    int64_t custom_ts, int64_t utc_off, std::vector<std::string> tags,
    std::vector<std::pair<std::string, std::vector<uint8_t>>> event_attrs) {
  auto log_err = [](const Error& e) { VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "commit_inner"); };
  VLOG_INFO(kTarget).message("waiting for outstanding files").field("op", "commit_inner");
  co_await outstanding_files_.wait();
  VLOG_INFO(kTarget).message("all files done").field("op", "commit_inner");

  if (auto e = ctx_->fatal_err()) {
    log_err(*e);
    co_return unexpected(std::move(*e));
  }
  co_await pipeline_.shutdown();

  if (!ctx_->err_reported()) {
    auto eq = assert_backup_equation();
    if (!eq) co_return unexpected(std::move(eq).error());
  }

  auto hcm = hc_manager();
  if (!hcm) co_return unexpected(Error(Tag::HCacheNotInitialized));
  if (auto done = (*hcm)->commit(); !done) {
    auto handled = co_await hcutils::handle_hc_corruption_error(std::move(done).error(), ctx_, nullptr, true);
    co_return unexpected(std::move(handled));
  }

  const BackupParams& p = params_of(*ctx_);
  qnspec::snapshot::CommitSnapReq req;
  req.custom_timestamp = custom_ts;
  req.tags = std::move(tags);
  req.utc_offset = utc_off;
  req.storage_id = p.storage_id;
  req.cset_id = p.cset_id;
  req.event_attributes.reserve(event_attrs.size());
  for (auto& [name, value] : event_attrs) req.event_attributes.push_back({std::move(name), std::move(value)});

  // Attribute values never reach the log: names with their value lengths.
  std::string attrs = "[";
  for (size_t i = 0; i < req.event_attributes.size(); ++i) {
    if (i) attrs += ", ";
    attrs += "(" + quoted(req.event_attributes[i].name) + ", len=" +
             std::to_string(req.event_attributes[i].value.size()) + ")";
  }
  attrs += "]";
  VLOG_INFO(kTarget)
      .message("custom_ts=" + std::to_string(custom_ts) + ", utc_off=" + std::to_string(utc_off) +
               ", tags=" + debug_list(req.tags) + ", event_attrs=" + attrs)
      .field("op", "commit_inner");

  auto call = context::run_qn_call<qnspec::snapshot::CommitSnapRsp>(
      ctx_, labels::kCommitSnapshot,
      [&req](const restsdk::api::QnApi& api, const qnspec::session::Session& s) { return commit_snapshot(api, s, req); });
  auto rsp = co_await std::move(call);
  if (rsp) co_return rsp;

  Error e = std::move(rsp).error();
  log_err(e);
  if (e.tag() == Tag::RestClient) {
    const auto* facts = e.kind().inner_value().get<retry::RestFacts>();
    if (facts && facts->service_code == kIgnorableCommitCode) {
      VLOG_INFO(kTarget).message("ignorable error in commit_snapshot").field("op", "commit_inner");
      co_return unexpected(
          Error(ErrorKind(Tag::Avoidable, "Error while committing the snapshot " + e.kind().to_string())));
    }
  }
  co_return unexpected(std::move(e));
}

BackupInner::UnitResult BackupInner::assert_backup_equation() const {
  const observe::SyncerStatValues& v = ctx_->stats();
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_acquire); };
  const uint64_t chunk = ld(v.chunk_count), hc_match = ld(v.hc_match_count), start_chunk = ld(v.obj_start_chunk_count),
                 start_match = ld(v.obj_start_match_count), commit_chunk = ld(v.obj_commit_chunk_count),
                 hc_commit = ld(v.hc_commit_count);
  VLOG_INFO(kTarget)
      .field("op", "backup_equation")
      .field("chunk_count", chunk)
      .field("hc_match_count", hc_match)
      .field("start_chunk_count", start_chunk)
      .field("start_match_count", start_match)
      .field("commit_chunk_count", commit_chunk)
      .field("hc_commit_chunk_count", hc_commit);
  // Sums in 128 bits: wrapped counters must not balance by accident.
  using U = unsigned __int128;
  std::string text;
  if (U(chunk) != U(hc_match) + U(start_chunk)) {
    text = "Backup equation error: chunk_count " + std::to_string(chunk) + " != hc_match_count " +
           std::to_string(hc_match) + " + start_chunk_count " + std::to_string(start_chunk);
  } else if (U(start_chunk) != U(start_match) + U(commit_chunk)) {
    text = "Backup equation error: start_chunk_count " + std::to_string(start_chunk) + " != start_match_count " +
           std::to_string(start_match) + " + commit_chunk_count " + std::to_string(commit_chunk);
  } else if (start_chunk != hc_commit) {
    text = "Backup equation error: start_match_count " + std::to_string(start_match) + " + commit_chunk_count " +
           std::to_string(commit_chunk) + " != hc_commit_chunk_count " + std::to_string(hc_commit);
  } else {
    return Unit{};
  }
  VLOG_ERROR(kTarget).message("error=" + quoted(text)).field("op", "assert_backup_equation");
  return unexpected(Error(ErrorKind(Tag::BackupEquation, std::move(text))));
}

// ---------------------------------------------------------------- resync and hash cache

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::update_resync(std::string stage) {
  VLOG_INFO(kTarget).message("stage: " + quoted(stage)).field("op", "update_resync");
  if (ctx_->cache_resync()) {
    VLOG_INFO(kTarget)
        .message("Skipping update_resync as cloud cache_resync in progress")
        .field("op", "update_resync");
    co_return Unit{};
  }
  const BackupParams& p = params_of(*ctx_);
  const uint32_t storage_id = p.storage_id, cset_id = p.cset_id;
  const qnspec::cset::ResyncInfo req{std::move(stage)};
  auto call = context::run_qn_call<qnspec::cset::UpdateResyncRsp>(
      ctx_, labels::kUpdateResync,
      [&req, storage_id, cset_id](const restsdk::api::QnApi& api, const qnspec::session::Session& s) {
        return update_resync_call(api, s, storage_id, cset_id, req);
      });
  auto r = co_await std::move(call);
  if (!r) co_return unexpected(std::move(r).error());
  co_return Unit{};
}

BackupInner::UnitResult BackupInner::set_hc_manager(hc::SharedManager hcm) {
  if (hc_manager_->set(std::move(hcm))) {
    VLOG_INFO(kTarget).message("HCM set to Backup").field("op", "set_hc_manager");
    return Unit{};
  }
  VLOG_ERROR(kTarget).message("Failed to set HCM Backup").field("op", "set_hc_manager");
  return unexpected(Error(Tag::HCacheNotInitialized));
}

// ---------------------------------------------------------------- end, abort, tokens

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::end(int8_t state) {
  VLOG_INFO(kTarget).field("op", "end").field("state", static_cast<int64_t>(state));
  if (ctx_->is_paused()) {
    VLOG_ERROR(kTarget).message("End called during pause").field("op", "end");
    co_return unexpected(Error(Tag::EndDuringPause));
  }
  auto ended = co_await context::Context::end(ctx_, state);
  ctx_->session().set_session_ended();
  co_await context::Context::log_stats(ctx_, std::string("end"));
  co_return ended;
}

boost::asio::awaitable<void> BackupInner::abort() {
  VLOG_INFO(kTarget).message("Aborting backup job").field("op", "abort");
  ctx_->set_job_aborted();
  co_await pipeline_.shutdown();
}

boost::asio::awaitable<qnspec::SecretString> BackupInner::get_access_token() const {
  VLOG_INFO(kTarget).field("op", "get_access_token");
  auto t = co_await ctx_->get_access_token();
  co_return t;
}

boost::asio::awaitable<void> BackupInner::set_qn_retry_duration(uint32_t ms) {
  co_await ctx_->set_qn_retry_duration(ms);
}

}  // namespace syncer::bkp::backup
