// Exported session records and the proxy token exchange.

#include <velmar.h>

#include <algorithm>

#include "arg_objects.h"
#include "c_records.h"
#include "dispatcher.h"
#include "export_guard.h"
#include "infra/logger.h"
#include "panic.h"
#include "proxy_auth.h"

namespace {

// Overwrites a text before its storage is released.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

Session* new_session_record(qnspec::session::TokenType type) {
  auto* s = new Session{};
  s->v.token_type = type;
  return s;
}

}  // namespace

extern "C" {

Session* new_session(const char* session_id, const char* refresh_token) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(session_id, "session_id");
  VELMAR_CHECK_NOT_NULL(refresh_token, "refresh_token");
  auto* s = new_session_record(qnspec::session::TokenType::Access);
  if (auto id = csyncer::builder_text(session_id, "session_id")) s->v.session_id = std::move(*id);
  else s->refusal.refuse("session_id");
  if (auto t = csyncer::builder_text(refresh_token, "refresh_token", true))
    s->v.refresh_token = qnspec::SecretString(std::move(*t));
  else s->refusal.refuse("refresh_token");
  return s;
  VELMAR_EXPORT_CATCH
}

Session* new_session_with_platform_token(const char* platform_token) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(platform_token, "platform_token");
  auto* s = new_session_record(qnspec::session::TokenType::Platform);
  if (auto t = csyncer::builder_text(platform_token, "platform_token", true))
    s->v.platform_token = qnspec::SecretString(std::move(*t));
  else s->refusal.refuse("platform_token");
  return s;
  VELMAR_EXPORT_CATCH
}

void get_auth_token(uint64_t reqid, ::Dispatcher* disp_ptr, ProxyAuthHandler* proxy_auth_handler_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(proxy_auth_handler_ptr, "proxy_auth_handler_ptr");
  disp_ptr->d->submit({reqid, syncer_ipc::cmd::GetProxyAuthToken{proxy_auth_handler_ptr->ref}});
  VELMAR_EXPORT_CATCH
}

void set_auth_token(uint64_t reqid, ::Dispatcher* disp_ptr, ProxyAuthHandler* proxy_auth_handler_ptr,
                    CProxyAuthToken* c_proxy_auth_token_ptr, const char* cookie_ptr, const char* response_token_ptr,
                    const char* gssapi_token_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(disp_ptr, "disp_ptr");
  VELMAR_CHECK_NOT_NULL(proxy_auth_handler_ptr, "proxy_auth_handler_ptr");
  VELMAR_CHECK_NOT_NULL(response_token_ptr, "response_token_ptr");
  VELMAR_CHECK_NOT_NULL(gssapi_token_ptr, "gssapi_token_ptr");
  VELMAR_CHECK_NOT_NULL(cookie_ptr, "cookie_ptr");
  VELMAR_CHECK_NOT_NULL(c_proxy_auth_token_ptr, "c_proxy_auth_token_ptr");
  auto response = csyncer::builder_text(response_token_ptr, "response_token_ptr", true);
  auto cookie = csyncer::builder_text(cookie_ptr, "cookie_ptr", true);
  auto gssapi = csyncer::builder_text(gssapi_token_ptr, "gssapi_token_ptr", true);

  // The record is consumed: the request is taken out, the rest released.
  syncer_ipc::ProxyAuthTokenRef token;
  if (auto* inner = c_proxy_auth_token_ptr->inner) {
    token = std::move(inner->ref);
    delete inner;
  }
  csyncer::buffer_free(c_proxy_auth_token_ptr->tokentype);
  csyncer::buffer_free(c_proxy_auth_token_ptr->challenge);
  csyncer::buffer_free(c_proxy_auth_token_ptr->cookie);
  csyncer::buffer_free(c_proxy_auth_token_ptr->address);
  delete c_proxy_auth_token_ptr;

  if (!response || !cookie || !gssapi) {
    // Dropping the request closes its reply, so the waiting connection fails at once.
    token.reset();
    for (auto* t : {&response, &cookie, &gssapi})
      if (*t) wipe(**t);
    const char* arg = !response ? "response_token_ptr" : !cookie ? "cookie_ptr" : "gssapi_token_ptr";
    disp_ptr->d->answer_error(reqid, csyncer::refusal_error(arg));
    return;
  }
  disp_ptr->d->submit({reqid, syncer_ipc::cmd::SetProxyAuthToken{proxy_auth_handler_ptr->ref, std::move(token),
                                                                  std::move(*response), std::move(*gssapi),
                                                                  std::move(*cookie)}});
  VELMAR_EXPORT_CATCH
}

void free_proxy_auth_handler(ProxyAuthHandler* proxy_auth_handler) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(proxy_auth_handler, "proxy_auth_handler");
  delete proxy_auth_handler;
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
