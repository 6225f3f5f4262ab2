// Exported parameter builders and setters of the read side (read, expunge, network
// check) and the sessions opened from them. The session record handed to a builder
// is consumed; each record lives until its release call, and every new-session
// export works on its own copy of it.

#include <velmar.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "arg_objects.h"
#include "c_records.h"
#include "dispatcher.h"
#include "export_guard.h"
#include "infra/logger.h"
#include "panic.h"
#include "proxy_auth.h"
#include "text_args.h"

namespace {

constexpr std::string_view kTarget = "csyncer";

}  // namespace

extern "C" {

ReadParams* new_read_params(const char* quennar_url, uint32_t storage_id, uint32_t cset_id, const char* snapshot_id,
                            Session* session_ptr, const char* tenant_id, uint64_t job_id, const char* workload_type) {
  VELMAR_EXPORT_TRY
  auto span = infra::logger::create_span(job_id, "restore");
  auto entered = span.enter();
  VLOG_INFO(kTarget).message("Creating new restore parameters");
  VELMAR_CHECK_NOT_NULL(quennar_url, "quennar_url");
  VELMAR_CHECK_NOT_NULL(session_ptr, "session_ptr");
  VELMAR_CHECK_NOT_NULL(tenant_id, "tenant_id");
  VELMAR_CHECK_NOT_NULL(snapshot_id, "snapshot_id");
  VELMAR_CHECK_NOT_NULL(workload_type, "workload_type");
  // The session record is taken over: copied, then its tokens wiped and released.
  qnspec::session::Session session = session_ptr->v;
  bool session_refused = session_ptr->refusal.refused();
  syncer::bkp::BackupParams::wipe_session(session_ptr->v);
  delete session_ptr;

  auto url = csyncer::builder_text(quennar_url, "quennar_url");
  auto tenant = csyncer::builder_text(tenant_id, "tenant_id");
  auto snap = csyncer::builder_text(snapshot_id, "snapshot_id");
  auto workload = csyncer::builder_text(workload_type, "workload_type");
  if (session_refused || !url || !tenant || !snap || !workload) {
    syncer::bkp::BackupParams::wipe_session(session);
    return nullptr;
  }
  auto p = syncer::rd::ReadParams::new_(std::move(*url), storage_id, cset_id, std::move(*snap), std::move(session),
                                        std::move(*tenant), job_id, *workload);
  if (!p) {
    VLOG_ERROR(kTarget).message("Failed to create restore parameters").error("err", p.error());
    return nullptr;
  }
  return new ReadParams{std::move(p.value()), {}};
  VELMAR_EXPORT_CATCH
}

void free_read_params(ReadParams* ptr) {
  VELMAR_EXPORT_TRY
  if (!ptr) return;
  ptr->v.wipe_secrets();
  delete ptr;
  VELMAR_EXPORT_CATCH
}

#define VELMAR_READ_SETTER(name, type, ...)  \
  void name(ReadParams* ptr, type value) {   \
    VELMAR_EXPORT_TRY                        \
    VELMAR_CHECK_NOT_NULL(ptr, "ptr");       \
    auto& p = ptr->v;                        \
    __VA_ARGS__;                             \
    VELMAR_EXPORT_CATCH                      \
  }

VELMAR_READ_SETTER(set_restore_io_threads, uint32_t, p.io_threads = value)
VELMAR_READ_SETTER(set_restore_cpu_threads, uint32_t, p.cpu_threads = value)
VELMAR_READ_SETTER(set_restore_blocking_threads, uint32_t, p.blocking_threads = value)
VELMAR_READ_SETTER(set_restore_bw_limit, uint64_t, p.bw_limit = value)
VELMAR_READ_SETTER(set_restore_mem_limit, uint64_t, p.mem_limit = value)
VELMAR_READ_SETTER(set_restore_buffer_alignment, uint64_t, if (value != 0) p.buffer_alignment = value)
VELMAR_READ_SETTER(set_read_data_limit, uint32_t, if (value != 0) p.data_limit = value)
VELMAR_READ_SETTER(set_read_file_limit, uint64_t, p.file_limit = value)
VELMAR_READ_SETTER(set_read_file_weight_factor, uint8_t, p.file_weight_factor = value)
VELMAR_READ_SETTER(set_restore_ssl_insecure, bool, p.ssl_insecure = value;
                   if (value) { VLOG_WARN(kTarget).message("ssl_insecure set: certificate checks towards the storage service are off"); })
VELMAR_READ_SETTER(set_restore_kw_ssl_insecure, bool, p.kw_ssl_insecure = value;
                   if (value) { VLOG_WARN(kTarget).message("kw_ssl_insecure set: certificate checks towards the cache server are off"); })
#undef VELMAR_READ_SETTER

void set_restore_network_timeouts(ReadParams* ptr, uint64_t connect_timeout, uint64_t meta_timeout,
                                  uint64_t data_timeout) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.connect_timeout = connect_timeout;
  ptr->v.meta_timeout = meta_timeout;
  ptr->v.data_timeout = data_timeout;
  VELMAR_EXPORT_CATCH
}

void set_restore_meta_retry_info(ReadParams* ptr, uint32_t init_interval, uint32_t max_interval, float exponent,
                                 uint32_t duration, uint32_t jitter) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.meta_retry_info = {init_interval, max_interval, exponent, duration, jitter};
  VELMAR_EXPORT_CATCH
}

void set_restore_data_retry_info(ReadParams* ptr, uint32_t init_interval, uint32_t max_interval, float exponent,
                                 uint32_t duration, uint32_t jitter) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.data_retry_info = {init_interval, max_interval, exponent, duration, jitter};
  VELMAR_EXPORT_CATCH
}

void add_restore_proxy(ReadParams* ptr, const char* proxy_type, const char* addr, const char* user_name,
                       const char* pwd, bool is_auth) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(proxy_type, "proxy_type");
  VELMAR_CHECK_NOT_NULL(addr, "addr");
  VELMAR_CHECK_NOT_NULL(user_name, "user_name");
  VELMAR_CHECK_NOT_NULL(pwd, "pwd");
  csyncer::add_proxy_entry(ptr->v.proxy, ptr->refusal, proxy_type, addr, user_name, pwd, is_auth);
  VELMAR_EXPORT_CATCH
}

void set_allow_without_proxy_rd(ReadParams* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.proxy.set_allow_without_proxy();
  VELMAR_EXPORT_CATCH
}

ProxyAuthHandler* set_token_auth_supported_rd(ReadParams* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  return new ProxyAuthHandler{syncer_ipc::types::ProxyAuthHandler::new_(ptr->v.proxy.set_token_auth_supported())};
  VELMAR_EXPORT_CATCH
}

int64_t new_read(uint64_t reqid, ::Dispatcher* disp_ptr, ReadParams* params_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(params_ptr, "params_ptr");
  if (params_ptr->refusal.refused()) {
    disp_ptr->d->answer_error(reqid, csyncer::refusal_error(*params_ptr->refusal.argument));
    return 0;
  }
  // The command works on its own copy; the caller may change or release the record.
  auto params = std::make_shared<const ReadParams>(ReadParams{params_ptr->v.clone(), {}});
  disp_ptr->d->submit(
      {reqid, syncer_ipc::cmd::NewRead{std::make_shared<const infra::runtime::SpannedRuntime>(disp_ptr->d->runtime()),
                                       std::move(params)}});
  return 0;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Expunge
// ---------------------------------------------------------------------------
extern "C" {

ExpungeParams* new_expunge_params(const char* quennar_url, uint32_t storage_id, uint32_t cset_id,
                                  const char* snapshot_id, Session* session_ptr, const char* tenant_id, uint64_t job_id,
                                  const char* workload_type) {
  VELMAR_EXPORT_TRY
  auto span = infra::logger::create_span(job_id, "expunge");
  auto entered = span.enter();
  VLOG_INFO(kTarget).message("Creating new expunge parameters");
  VELMAR_CHECK_NOT_NULL(quennar_url, "quennar_url");
  VELMAR_CHECK_NOT_NULL(session_ptr, "session_ptr");
  VELMAR_CHECK_NOT_NULL(tenant_id, "tenant_id");
  VELMAR_CHECK_NOT_NULL(snapshot_id, "snapshot_id");
  VELMAR_CHECK_NOT_NULL(workload_type, "workload_type");
  qnspec::session::Session session = session_ptr->v;
  bool session_refused = session_ptr->refusal.refused();
  syncer::bkp::BackupParams::wipe_session(session_ptr->v);
  delete session_ptr;
  auto url = csyncer::builder_text(quennar_url, "quennar_url");
  auto tenant = csyncer::builder_text(tenant_id, "tenant_id");
  auto snap = csyncer::builder_text(snapshot_id, "snapshot_id");
  auto workload = csyncer::builder_text(workload_type, "workload_type");
  auto w = workload ? syncer::workload_from_str(*workload) : syncer::WorkloadType::Invalid;
  if (session_refused || !url || !tenant || !snap || w == syncer::WorkloadType::Invalid) {
    syncer::bkp::BackupParams::wipe_session(session);
    return nullptr;
  }
  auto* p = new ExpungeParams{};
  p->v.job_id = job_id;
  p->v.quennar_host = std::move(*url);
  p->v.storage_id = storage_id;
  p->v.cset_id = cset_id;
  p->v.session = std::move(session);
  p->v.tenant_id = std::move(*tenant);
  p->v.workload_type = w;
  p->v.snapshot_id = std::move(*snap);
  return p;
  VELMAR_EXPORT_CATCH
}

void free_expunge_params(ExpungeParams* ptr) {
  VELMAR_EXPORT_TRY
  if (!ptr) return;
  syncer::bkp::BackupParams::wipe_session(ptr->v.session);
  ptr->v.proxy.wipe_secrets();
  ptr->v.proxy.drop_token_sender();
  delete ptr;
  VELMAR_EXPORT_CATCH
}

#define VELMAR_EXP_SETTER(name, type, ...)   \
  void name(ExpungeParams* ptr, type value) { \
    VELMAR_EXPORT_TRY                         \
    VELMAR_CHECK_NOT_NULL(ptr, "ptr");        \
    auto& p = ptr->v;                         \
    __VA_ARGS__;                              \
    VELMAR_EXPORT_CATCH                       \
  }
VELMAR_EXP_SETTER(set_expunge_io_threads, uint32_t, p.io_threads = value)
VELMAR_EXP_SETTER(set_expunge_cpu_threads, uint32_t, p.cpu_threads = value)
VELMAR_EXP_SETTER(set_expunge_blocking_threads, uint32_t, p.blocking_threads = value)
VELMAR_EXP_SETTER(set_expunge_bw_limit, uint64_t, p.bwlimit = value)
VELMAR_EXP_SETTER(set_expunge_mem_limit, uint64_t, p.mem_limit = value)
VELMAR_EXP_SETTER(set_expunge_ssl_insecure, bool, p.ssl_insecure = value;
                  if (value) { VLOG_WARN(kTarget).message("ssl_insecure set: certificate checks towards the storage service are off"); })
VELMAR_EXP_SETTER(set_expunge_kwssl_insecure, bool, p.kw_ssl_insecure = value;
                  if (value) { VLOG_WARN(kTarget).message("kw_ssl_insecure set: certificate checks towards the cache server are off"); })
#undef VELMAR_EXP_SETTER

void set_expunge_network_timeouts(ExpungeParams* ptr, uint64_t connect_timeout, uint64_t meta_timeout,
                                  uint64_t data_timeout) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.connect_timeout = connect_timeout;
  ptr->v.meta_timeout = meta_timeout;
  ptr->v.data_timeout = data_timeout;
  VELMAR_EXPORT_CATCH
}

void set_expunge_meta_retry_info(ExpungeParams* ptr, uint32_t init_interval, uint32_t max_interval, float exponent,
                                 uint32_t duration, uint32_t jitter) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.meta_retry_info = {init_interval, max_interval, exponent, duration, jitter};
  VELMAR_EXPORT_CATCH
}

void set_expunge_data_retry_info(ExpungeParams* ptr, uint32_t init_interval, uint32_t max_interval, float exponent,
                                 uint32_t duration, uint32_t jitter) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.data_retry_info = {init_interval, max_interval, exponent, duration, jitter};
  VELMAR_EXPORT_CATCH
}

void add_expunge_proxy(ExpungeParams* ptr, const char* proxy_type, const char* addr, const char* user_name,
                       const char* pwd, bool is_auth) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(proxy_type, "proxy_type");
  VELMAR_CHECK_NOT_NULL(addr, "addr");
  VELMAR_CHECK_NOT_NULL(user_name, "user_name");
  VELMAR_CHECK_NOT_NULL(pwd, "pwd");
  csyncer::add_proxy_entry(ptr->v.proxy, ptr->refusal, proxy_type, addr, user_name, pwd, is_auth);
  VELMAR_EXPORT_CATCH
}

void set_allow_without_proxy_exp(ExpungeParams* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.proxy.set_allow_without_proxy();
  VELMAR_EXPORT_CATCH
}

ProxyAuthHandler* set_token_auth_supported_exp(ExpungeParams* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  return new ProxyAuthHandler{syncer_ipc::types::ProxyAuthHandler::new_(ptr->v.proxy.set_token_auth_supported())};
  VELMAR_EXPORT_CATCH
}

int64_t new_expunge(uint64_t reqid, ::Dispatcher* disp_ptr, ExpungeParams* params_ptr, HCacheType* hc_ptr) {
  VELMAR_EXPORT_TRY
  VLOG_INFO(kTarget).message("Creating expunge object.");
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(params_ptr, "params_ptr");
  VELMAR_CHECK_NOT_NULL(hc_ptr, "hc_ptr");
  syncer_ipc::HCacheTypeRef hc(hc_ptr);
  if (params_ptr->refusal.refused()) {
    disp_ptr->d->answer_error(reqid, csyncer::refusal_error(*params_ptr->refusal.argument));
    return 0;
  }
  auto params = std::make_shared<const ExpungeParams>(ExpungeParams{params_ptr->v, {}});
  disp_ptr->d->submit({reqid, syncer_ipc::cmd::NewExpunge{
                                  std::make_shared<const infra::runtime::SpannedRuntime>(disp_ptr->d->runtime()),
                                  std::move(hc), std::move(params)}});
  return 0;
  VELMAR_EXPORT_CATCH
}

void expunge(uint64_t reqid, ::Dispatcher* disp_ptr, Expunge* e_ptr, const char* snapshot_id_str, const char* path_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(e_ptr, "e_ptr");
  VELMAR_CHECK_NOT_NULL(snapshot_id_str, "snapshot_id_str");
  VELMAR_CHECK_NOT_NULL(path_ptr, "path_ptr");
  auto id = csyncer::text_arg(snapshot_id_str);
  if (!id) {
    disp_ptr->d->answer_error(reqid, csyncer::refusal_error("snapshot_id_str"));
    return;
  }
  disp_ptr->d->submit(
      {reqid, syncer_ipc::cmd::Expunge{e_ptr->ref, std::move(*id),
                                       syncer_ipc::PathBytes{std::string(path_ptr, std::strlen(path_ptr))}}});
  VELMAR_EXPORT_CATCH
}

// The service's state fits one byte; only the low byte travels.
void end_expunge_session(uint64_t reqid, ::Dispatcher* disp_ptr, Expunge* e_ptr, uint32_t state) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(e_ptr, "e_ptr");
  disp_ptr->d->submit(
      {reqid, syncer_ipc::cmd::EndExpungeSession{e_ptr->ref, static_cast<int8_t>(static_cast<uint8_t>(state))}});
  VELMAR_EXPORT_CATCH
}

void close_expunge(Expunge* e_ptr) {
  VELMAR_EXPORT_TRY
  delete e_ptr;
  VELMAR_EXPORT_CATCH
}

// ---------------------------------------------------------------------------
// Network check
// ---------------------------------------------------------------------------

NetworkCheckParams* new_network_check_params(const char* quennar_url, uint64_t job_id) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(quennar_url, "quennar_url");
  auto* p = new NetworkCheckParams{};
  if (auto t = csyncer::builder_text(quennar_url, "quennar_url"))
    p->v.quennar_host = std::move(*t);
  else
    p->refusal.refuse("quennar_url");
  p->v.job_id = job_id;
  return p;
  VELMAR_EXPORT_CATCH
}

void free_network_check_params(NetworkCheckParams* ptr) {
  VELMAR_EXPORT_TRY
  if (!ptr) return;
  ptr->v.proxy.wipe_secrets();
  ptr->v.proxy.drop_token_sender();
  delete ptr;
  VELMAR_EXPORT_CATCH
}

void network_check_set_ssl_insecure(NetworkCheckParams* ptr, bool ssl_insecure, bool kw_ssl_insecure) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.ssl_insecure = ssl_insecure;
  ptr->v.kw_ssl_insecure = kw_ssl_insecure;
  if (ssl_insecure || kw_ssl_insecure) {
    VLOG_WARN(kTarget).message("ssl_insecure set: certificate checks of the network check are off");
  }
  VELMAR_EXPORT_CATCH
}

void network_check_set_network_timeouts(NetworkCheckParams* ptr, uint64_t connect_timeout, uint64_t meta_timeout,
                                        uint64_t data_timeout) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.connect_timeout = connect_timeout;
  ptr->v.meta_timeout = meta_timeout;
  ptr->v.data_timeout = data_timeout;
  VELMAR_EXPORT_CATCH
}

void network_check_set_retry_info(NetworkCheckParams* ptr, uint32_t init_interval, uint32_t max_interval,
                                  float exponent, uint32_t duration, uint32_t jitter) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.retry_info = {init_interval, max_interval, exponent, duration, jitter};
  VELMAR_EXPORT_CATCH
}

void network_check_add_proxy(NetworkCheckParams* ptr, const char* proxy_type, const char* addr, const char* user_name,
                             const char* pwd, bool is_auth) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(proxy_type, "proxy_type");
  VELMAR_CHECK_NOT_NULL(addr, "addr");
  VELMAR_CHECK_NOT_NULL(user_name, "user_name");
  VELMAR_CHECK_NOT_NULL(pwd, "pwd");
  csyncer::add_proxy_entry(ptr->v.proxy, ptr->refusal, proxy_type, addr, user_name, pwd, is_auth);
  VELMAR_EXPORT_CATCH
}

void network_check_set_allow_without_proxy(NetworkCheckParams* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.proxy.set_allow_without_proxy();
  VELMAR_EXPORT_CATCH
}

ProxyAuthHandler* network_check_set_token_auth_supported(NetworkCheckParams* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  return new ProxyAuthHandler{syncer_ipc::types::ProxyAuthHandler::new_(ptr->v.proxy.set_token_auth_supported())};
  VELMAR_EXPORT_CATCH
}

void network_check_set_nwfilter_params(NetworkCheckParams* ptr, Vec_String* nwblacklist_ptr,
                                       Vec_String* nwwhitelist_ptr, bool unlisted_is_whitelist,
                                       uint32_t ssid_detection_timeout) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(nwblacklist_ptr, "nwblacklist_ptr");
  VELMAR_CHECK_NOT_NULL(nwwhitelist_ptr, "nwwhitelist_ptr");
  std::unique_ptr<Vec_String> black(nwblacklist_ptr), white(nwwhitelist_ptr);
  ptr->refusal.take(black->refusal);
  ptr->refusal.take(white->refusal);
  ptr->v.nwfilter_params = restsdk::nwrefresh_utils::NetworkFilterParams{std::move(black->v), std::move(white->v),
                                                                          unlisted_is_whitelist, ssid_detection_timeout};
  VELMAR_EXPORT_CATCH
}

// An unknown store type rejects the record; new_network_check then answers its error.
void network_check_add_target_store_url(NetworkCheckParams* ptr, const char* url, const char* store_type) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(url, "url");
  VELMAR_CHECK_NOT_NULL(store_type, "store_type");
  auto u = csyncer::builder_text(url, "url");
  auto t = csyncer::builder_text(store_type, "store_type");
  if (!u || !t) {
    ptr->refusal.refuse(!u ? "url" : "store_type");
    return;
  }
  auto kind = syncer::network_check::target_store_type_from_str(*t);
  if (!kind) {
    if (!ptr->rejected) ptr->rejected = kind.error();
    return;
  }
  ptr->v.target_store_urls.push_back({std::move(*u), *kind});
  VELMAR_EXPORT_CATCH
}

int64_t new_network_check(uint64_t reqid, ::Dispatcher* disp_ptr, NetworkCheckParams* params_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(params_ptr, "params_ptr");
  if (params_ptr->refusal.refused()) {
    disp_ptr->d->answer_error(reqid, csyncer::refusal_error(*params_ptr->refusal.argument));
    return 0;
  }
  if (params_ptr->rejected) {
    disp_ptr->d->answer_error(reqid, *params_ptr->rejected);
    return 0;
  }
  auto params = std::make_shared<const NetworkCheckParams>(NetworkCheckParams{params_ptr->v, {}, std::nullopt});
  disp_ptr->d->submit({reqid, syncer_ipc::cmd::NewNetworkCheck{
                                  std::make_shared<const infra::runtime::SpannedRuntime>(disp_ptr->d->runtime()),
                                  std::move(params)}});
  return 0;
  VELMAR_EXPORT_CATCH
}

void network_check_meta(uint64_t reqid, ::Dispatcher* disp_ptr, NetworkCheck* util_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(util_ptr, "util_ptr");
  disp_ptr->d->submit({reqid, syncer_ipc::cmd::NetworkCheckMeta{util_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

void network_check_data(uint64_t reqid, ::Dispatcher* disp_ptr, NetworkCheck* util_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(util_ptr, "util_ptr");
  disp_ptr->d->submit({reqid, syncer_ipc::cmd::NetworkCheckData{util_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

void close_network_check(NetworkCheck* util_ptr) {
  VELMAR_EXPORT_TRY
  delete util_ptr;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"

extern "C" {

void free_connectivity_info(ConnectivityInfo* ptr) {
  VELMAR_EXPORT_TRY
  if (!ptr) return;
  csyncer::types::free_err_info(ptr->err);
  delete ptr;
  VELMAR_EXPORT_CATCH
}

// The answer's array comes from malloc (see map_value).
void free_target_store_results(TargetStoreConnectivityInfoVec results) {
  VELMAR_EXPORT_TRY
  for (uint64_t i = 0; i < results.items.len; ++i) {
    auto& t = results.items.ptr[i];
    csyncer::buffer_free(t.url);
    csyncer::buffer_free(t.store_type);
    csyncer::types::free_err_info(t.err);
  }
  std::free(results.items.ptr);
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
