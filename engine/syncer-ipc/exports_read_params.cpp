// Exported read parameter builder and setters, and new_read. The session record
// handed to the builder is consumed; the parameter record lives until
// free_read_params, and new_read works on its own copy of it.

#include <velmar.h>

#include <algorithm>
#include <memory>

#include "arg_objects.h"
#include "c_records.h"
#include "dispatcher.h"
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

// One proxy entry; a text that is not UTF-8 refuses the record instead.
void add_proxy(syncer::Proxy& proxy, csyncer::Refusal& refusal, const char* proxy_type, const char* addr,
               const char* user_name, const char* pwd, bool is_auth) {
  auto type = csyncer::builder_text(proxy_type, "proxy_type");
  auto address = csyncer::builder_text(addr, "addr");
  auto user = csyncer::builder_text(user_name, "user_name", true);
  auto password = csyncer::builder_text(pwd, "pwd", true);
  if (!type || !address || !user || !password) {
    refusal.refuse(!type ? "proxy_type" : !address ? "addr" : !user ? "user_name" : "pwd");
    if (user) wipe(*user);
    if (password) wipe(*password);
    return;
  }
  proxy.add_proxyinfo({std::move(*type), std::move(*address), qnspec::SecretString(std::move(*user)),
                       qnspec::SecretString(std::move(*password)), is_auth});
}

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
  add_proxy(ptr->v.proxy, ptr->refusal, proxy_type, addr, user_name, pwd, is_auth);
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
