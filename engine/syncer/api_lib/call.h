#pragma once
// The frame of every data-service call: the shared retry loop bound to the REST client,
// with a header rule applied to each attempt's fresh session and the request record
// encoded anew for each attempt. It adds no loop of its own.
//
//   auto page = co_await api_lib::call_with_retry<ListObjectsRequest, ListObjectsResponse>(
//       ctx, DataCall::FetchObject, api_lib::session_headers, std::move(req));

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnspec/endpoints.h"
#include "qnspec/session.h"
#include "restsdk/api.h"
#include "restsdk/generic.h"
#include "restsdk/restclient.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/session.h"
#include "syncer/error.h"

namespace syncer::api_lib {

using HeaderOptions = restsdk::restclient::generic::RequestHeaderOptions;

// The object fetch's rule: the session's own token kind, and its session id unless the
// token is a platform token.
inline HeaderOptions session_headers(const qnspec::session::Session& s, defs::lumarc::Codec codec) {
  return HeaderOptions{s.token_type != qnspec::session::TokenType::Platform, codec, s.token_type};
}
// The chunk and multi-snapshot fetches: Access and the session id, whatever the session holds.
inline HeaderOptions access_headers(const qnspec::session::Session&, defs::lumarc::Codec codec) {
  return HeaderOptions{true, codec, qnspec::session::TokenType::Access};
}

namespace detail {
// One attempt: a client of the pool, the rule's headers, the body encoded from the record.
template <class Reply, class Request, class HeaderRule>
boost::asio::awaitable<infra::Expected<Reply, restsdk::error::Error>> post_once(const restsdk::api::QnApi& api,
                                                                                qnspec::session::Session session,
                                                                                qnspec::endpoints::DataCall call,
                                                                                const HeaderRule& rule,
                                                                                const Request& body) {
  const auto& rc = api.client();
  auto client = rc.select_client();
  std::string url = qnspec::endpoints::data_url(rc.base_url(), call);
  const HeaderOptions opts = rule(session, rc.codec());
  auto op = restsdk::restclient::generic::post<Reply>(*client, std::move(url), session, opts, body);
  co_return co_await std::move(op);
}
}  // namespace detail

template <class Request, class Reply, class HeaderRule>
boost::asio::awaitable<infra::Expected<Reply, error::Error>> call_with_retry(std::shared_ptr<context::Context> ctx,
                                                                             qnspec::endpoints::DataCall call,
                                                                             HeaderRule rule, Request request,
                                                                             std::optional<uint64_t> map_id = std::nullopt) {
  const std::string api(qnspec::endpoints::data_label(call));
  auto policy = co_await ctx->get_qn_retry_info_with_api(api);
  if (!policy) {
    error::Error e = std::move(policy).error();
    retry::abort_on_api_error(ctx, e);
    co_return infra::unexpected(std::move(e));
  }
  auto rest = context::rest_qn_api(ctx->session().api());
  if (!rest) {
    error::Error e = std::move(rest).error();
    retry::abort_on_api_error(ctx, e);
    co_return infra::unexpected(std::move(e));
  }
  context::ServiceSide side{**rest};
  const restsdk::api::QnApi* qn = *rest;
  context::Context* raw = ctx.get();
  const Request& body = request;
  const HeaderRule& headers = rule;
  auto op = retry::run<Reply>(
      ctx, api, retry::CallFamily::Service, *policy, side, [raw] { return raw->fatal_err(); },
      [qn, call, &body, &headers](const retry::Attempt& a) {
        return detail::post_once<Reply>(*qn, *a.session, call, headers, body);
      },
      map_id);
  co_return co_await std::move(op);
}

}  // namespace syncer::api_lib
