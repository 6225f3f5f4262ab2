// Exported backup parameter builder and setters. The session record handed to the
// builder is consumed; the parameter record lives until free_backup_params.

#include <velmar.h>

#include <algorithm>

#include "arg_objects.h"
#include "export_guard.h"
#include "infra/logger.h"
#include "panic.h"
#include "proxy_auth.h"

namespace {

constexpr std::string_view kTarget = "csyncer";

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// Takes the caller's session record over: its fields are copied, its tokens wiped.
void release_session(Session* s) {
  wipe(s->v.refresh_token.expose_mut());
  wipe(s->v.access_token.expose_mut());
  wipe(s->v.platform_token.expose_mut());
  delete s;
}

}  // namespace

extern "C" {

BackupParams* new_backup_params(const char* quennar_url, uint32_t storage_id, uint32_t cset_id,
                                Session* session_ptr, const char* tenant_id, uint64_t job_id,
                                const char* workload_type) {
  VELMAR_EXPORT_TRY
  auto span = infra::logger::create_span(job_id, "backup");
  auto entered = span.enter();
  VLOG_INFO(kTarget).message("Creating new backup parameters");
  VELMAR_CHECK_NOT_NULL(quennar_url, "quennar_url");
  VELMAR_CHECK_NOT_NULL(session_ptr, "session_ptr");
  VELMAR_CHECK_NOT_NULL(tenant_id, "tenant_id");
  VELMAR_CHECK_NOT_NULL(workload_type, "workload_type");
  qnspec::session::Session session = session_ptr->v;
  bool session_refused = session_ptr->refusal.refused();
  release_session(session_ptr);

  auto url = csyncer::builder_text(quennar_url, "quennar_url");
  auto tenant = csyncer::builder_text(tenant_id, "tenant_id");
  auto workload = csyncer::builder_text(workload_type, "workload_type");
  if (session_refused || !url || !tenant || !workload) {
    syncer::bkp::BackupParams::wipe_session(session);
    return nullptr;
  }
  auto p = syncer::bkp::BackupParams::new_(std::move(*url), storage_id, cset_id, std::move(session),
                                            std::move(*tenant), job_id, *workload);
  if (!p) {
    VLOG_ERROR(kTarget).message("Failed to create backup parameters").error("err", p.error());
    return nullptr;
  }
  return new BackupParams{std::move(p.value()), {}};
  VELMAR_EXPORT_CATCH
}

void free_backup_params(BackupParams* ptr) {
  VELMAR_EXPORT_TRY
  if (!ptr) return;
  ptr->v.wipe_secrets();
  delete ptr;
  VELMAR_EXPORT_CATCH
}

#define VELMAR_PARAMS_SETTER(name, type, ...) \
  void name(BackupParams* ptr, type value) {  \
    VELMAR_EXPORT_TRY                         \
    VELMAR_CHECK_NOT_NULL(ptr, "ptr");        \
    auto& p = ptr->v;                         \
    __VA_ARGS__;                              \
    VELMAR_EXPORT_CATCH                       \
  }

VELMAR_PARAMS_SETTER(set_window_expiry, uint64_t, p.window_expiry = value)
VELMAR_PARAMS_SETTER(set_io_threads, uint32_t, p.io_threads = value)
VELMAR_PARAMS_SETTER(set_cpu_threads, uint32_t, p.cpu_threads = value)
VELMAR_PARAMS_SETTER(set_blocking_threads, uint32_t, p.blocking_threads = value)
VELMAR_PARAMS_SETTER(set_abort_on_api_error, bool, p.abort_on_api_error = value)
VELMAR_PARAMS_SETTER(set_skip_blob_hcache, bool, p.skip_blob_hcache = value)
VELMAR_PARAMS_SETTER(set_bw_limit, uint64_t, p.bw_limit = value)
VELMAR_PARAMS_SETTER(set_kw_bw_limit, uint64_t, p.kw_bw_limit = value)
VELMAR_PARAMS_SETTER(set_mem_limit, uint64_t, p.mem_limit = value)
VELMAR_PARAMS_SETTER(set_failed_op_limit, uint64_t, p.failed_op_limit = value)
VELMAR_PARAMS_SETTER(set_buffer_alignment, uint64_t, if (value != 0) p.buffer_alignment = value)
VELMAR_PARAMS_SETTER(set_data_limit, uint32_t, if (value != 0) p.data_limit = value)
// Turning certificate checks off is worth a line in the log.
VELMAR_PARAMS_SETTER(set_ssl_insecure, bool, p.ssl_insecure = value;
                     if (value) { VLOG_WARN(kTarget).message("ssl_insecure set: certificate checks towards the storage service are off"); })
VELMAR_PARAMS_SETTER(set_kw_ssl_insecure, bool, p.kw_ssl_insecure = value;
                     if (value) { VLOG_WARN(kTarget).message("kw_ssl_insecure set: certificate checks towards the cache server are off"); })
#undef VELMAR_PARAMS_SETTER

void set_network_timeouts(BackupParams* ptr, uint64_t connect_timeout, uint64_t meta_timeout, uint64_t data_timeout) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.connect_timeout = connect_timeout;
  ptr->v.meta_timeout = meta_timeout;
  ptr->v.data_timeout = data_timeout;
  VELMAR_EXPORT_CATCH
}

void set_meta_retry_info(BackupParams* ptr, uint32_t init_interval, uint32_t max_interval, float exponent,
                         uint32_t duration, uint32_t jitter) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.meta_retry_info = {init_interval, max_interval, exponent, duration, jitter};
  VELMAR_EXPORT_CATCH
}

void set_data_retry_info(BackupParams* ptr, uint32_t init_interval, uint32_t max_interval, float exponent,
                         uint32_t duration, uint32_t jitter) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.data_retry_info = {init_interval, max_interval, exponent, duration, jitter};
  VELMAR_EXPORT_CATCH
}

void set_allow_without_proxy_bkp(BackupParams* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  ptr->v.proxy.set_allow_without_proxy();
  VELMAR_EXPORT_CATCH
}

void add_backup_proxy(BackupParams* ptr, const char* proxy_type, const char* addr, const char* user_name,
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

ProxyAuthHandler* set_token_auth_supported_bkp(BackupParams* ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  return new ProxyAuthHandler{syncer_ipc::types::ProxyAuthHandler::new_(ptr->v.proxy.set_token_auth_supported())};
  VELMAR_EXPORT_CATCH
}

void set_nwfilter_params(BackupParams* ptr, Vec_String* nwblacklist_ptr, Vec_String* nwwhitelist_ptr,
                         bool unlisted_is_whitelist, uint32_t ssid_detection_timeout) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(ptr, "ptr");
  VELMAR_CHECK_NOT_NULL(nwblacklist_ptr, "nwblacklist_ptr");
  VELMAR_CHECK_NOT_NULL(nwwhitelist_ptr, "nwwhitelist_ptr");
  std::unique_ptr<Vec_String> black(nwblacklist_ptr), white(nwwhitelist_ptr);
  ptr->refusal.take(black->refusal);
  ptr->refusal.take(white->refusal);
  ptr->v.set_nwfilter_params(std::move(black->v), std::move(white->v), unlisted_is_whitelist,
                             ssid_detection_timeout);
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
