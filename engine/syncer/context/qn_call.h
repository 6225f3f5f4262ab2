#pragma once
// One storage-service call of an operation through the shared retry loop: the policy of
// its API label, the session's REST handle, the context's held fatal error, and the abort
// rule on every error that leaves (the policy's included).
//
//   auto r = co_await run_qn_call<Rsp>(ctx, labels::kSetX, [&req](const QnApi& api, const Session& s) {
//     return qn_post<Rsp>(api, s, x_url(api.client().base_url()), req);
//   });

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/session.h"
#include "restsdk/api.h"
#include "restsdk/generic.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/error.h"

namespace syncer::context {

// One attempt's exchange on the next client of the pool, with the session id and the access
// token: POST of `body` or a GET. The references must outlive the awaitable.
template <class Rsp, class Req>
boost::asio::awaitable<infra::Expected<Rsp, restsdk::error::Error>> qn_post(const restsdk::api::QnApi& api,
                                                                           const qnspec::session::Session& session,
                                                                           std::string url, const Req& body) {
  namespace generic = restsdk::restclient::generic;
  const auto& rc = api.client();
  auto client = rc.select_client();
  const generic::RequestHeaderOptions opts{true, rc.codec(), generic::TokenKind::Access};
  co_return co_await generic::post<Rsp>(*client, std::move(url), session, opts, body);
}
template <class Rsp>
boost::asio::awaitable<infra::Expected<Rsp, restsdk::error::Error>> qn_get(const restsdk::api::QnApi& api,
                                                                          const qnspec::session::Session& session,
                                                                          std::string url) {
  namespace generic = restsdk::restclient::generic;
  const auto& rc = api.client();
  auto client = rc.select_client();
  const generic::RequestHeaderOptions opts{true, rc.codec(), generic::TokenKind::Access};
  co_return co_await generic::get<Rsp>(*client, std::move(url), session, opts);
}

// `attempt(api, session)` gives awaitable<Expected<Rsp, restsdk::error::Error>>; it is called
// once per attempt and must not keep references past its own awaitable.
template <class Rsp, class AttemptFn>
boost::asio::awaitable<infra::Expected<Rsp, error::Error>> run_qn_call(std::shared_ptr<Context> ctx,
                                                                       std::string_view label, AttemptFn attempt) {
  const std::string api_label(label);
  auto policy = co_await ctx->get_qn_retry_info_with_api(api_label);
  if (!policy) {
    error::Error e = std::move(policy).error();
    retry::abort_on_api_error(ctx, e);
    co_return infra::unexpected(std::move(e));
  }
  auto api = rest_qn_api(ctx->session().api());
  if (!api) {
    error::Error e = std::move(api).error();
    retry::abort_on_api_error(ctx, e);
    co_return infra::unexpected(std::move(e));
  }
  const restsdk::api::QnApi* rest = *api;
  ServiceSide side{*rest};
  Context* raw = ctx.get();
  auto op = retry::run<Rsp>(
      ctx, api_label, retry::CallFamily::Service, *policy, side, [raw] { return raw->fatal_err(); },
      [rest, &attempt](const retry::Attempt& a) { return attempt(*rest, *a.session); });
  auto r = co_await std::move(op);
  if (!r) {
    // The loop applies the rule to its own failures; a held fatal error passes it here.
    error::Error e = std::move(r).error();
    retry::abort_on_api_error(ctx, e);
    co_return infra::unexpected(std::move(e));
  }
  co_return std::move(*r);
}

}  // namespace syncer::context
