#include "restsdk/api.h"

#include "infra/logger.h"
#include "qnspec/endpoints.h"
#include "restsdk/generic.h"

namespace restsdk::api {

using qnconnector::client::Body;
using qnconnector::client::RequestBuilder;

namespace {

constexpr std::string_view kTarget = "restsdk::api";

// The descriptor's headers in map order; values as they are. A value with CR, LF or NUL
// leaves the builder in its error state, so nothing is sent.
void add_descriptor_headers(RequestBuilder& b, const std::optional<std::map<std::string, qnspec::SecretString>>& h) {
  if (!h) return;
  for (const auto& [name, value] : *h) b.header(name, value.expose(), true);
}

// Method and path only: pre-signed URLs carry their signature in the query.
std::string method_and_path(const qnconnector::client::Request& r) { return r.method + " " + r.url.path; }

struct Transfer {
  qnconnector::client::Response head;
  Body body;
};

boost::asio::awaitable<infra::Expected<Transfer, error::Error>> send(
    const restclient::object_storage::ObjectStorageClient& pool, qnconnector::client::Request req,
    std::string_view what) {
  auto client = pool.select_client();
  VLOG_TRACE(kTarget).message(std::string(what) + method_and_path(req));
  auto sent = client->request(std::move(req));
  auto rsp = co_await std::move(sent);
  if (!rsp) co_return infra::unexpected(error::Error::connector(std::move(rsp).error()));
  auto read = client->fetch_body(std::move(rsp->body));
  auto body = co_await std::move(read);
  if (!body) co_return infra::unexpected(error::Error::connector(std::move(body).error()));
  co_return Transfer{std::move(*rsp), std::move(*body)};
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

infra::Expected<DataApi, error::Error> new_data_api(restclient::RestClientParams params) {
  auto c = restclient::object_storage::ObjectStorageClient::new_(std::move(params));
  if (!c) return infra::unexpected(std::move(c).error());
  return DataApi(std::move(*c));
}

}  // namespace

infra::Expected<DataApi, error::Error> QnApi::new_s3_api(restclient::RestClientParams params) {
  return new_data_api(std::move(params));
}

infra::Expected<DataApi, error::Error> QnApi::new_kw_api(restclient::RestClientParams params) {
  return new_data_api(std::move(params));
}

boost::asio::awaitable<infra::Expected<qnspec::session::RefreshTokenRsp, error::Error>> QnApi::refresh_token(
    const qnspec::session::Session& session, const qnspec::session::RefreshTokenReq& req) const {
  auto client = client_->select_client();
  std::string url = qnspec::session::refresh_url(client_->base_url(), session.session_id);
  const restclient::generic::RequestHeaderOptions opts{false, client_->codec(),
                                                       restclient::generic::TokenKind::Refresh};
  auto op = restclient::generic::post<qnspec::session::RefreshTokenRsp>(*client, std::move(url), session, opts, req);
  auto rsp = co_await std::move(op);
  co_return rsp;
}

namespace {
template <class Rsp, class Req>
boost::asio::awaitable<infra::Expected<Rsp, error::Error>> post_data_call(const restclient::RestClient& rc,
                                                                          qnspec::endpoints::DataCall call,
                                                                          const qnspec::session::Session& session,
                                                                          const Req& req) {
  auto client = rc.select_client();
  std::string url = qnspec::endpoints::data_url(rc.base_url(), call);
  const restclient::generic::RequestHeaderOptions opts{true, rc.codec(), restclient::generic::TokenKind::Access};
  auto op = restclient::generic::post<Rsp>(*client, std::move(url), session, opts, req);
  co_return co_await std::move(op);
}
}  // namespace

boost::asio::awaitable<infra::Expected<qnspec::expunge::BatchExpungeStartResponse, error::Error>> QnApi::expunge_start(
    const qnspec::session::Session& session, const qnspec::expunge::BatchExpungeStartRequest& req) const {
  auto op = post_data_call<qnspec::expunge::BatchExpungeStartResponse>(*client_, qnspec::endpoints::DataCall::ExpungeStart,
                                                                      session, req);
  co_return co_await std::move(op);
}

boost::asio::awaitable<infra::Expected<qnspec::expunge::BatchExpungeCommitResponse, error::Error>> QnApi::expunge_commit(
    const qnspec::session::Session& session, const qnspec::expunge::BatchExpungeCommitRequest& req) const {
  auto op = post_data_call<qnspec::expunge::BatchExpungeCommitResponse>(
      *client_, qnspec::endpoints::DataCall::ExpungeCommit, session, req);
  co_return co_await std::move(op);
}

boost::asio::awaitable<infra::Expected<Body, error::Error>> DataApi::get(
    const qnspec::restore_spec::DownloadInfo& info) const {
  RequestBuilder b("GET", info.url.expose());
  add_descriptor_headers(b, info.header);
  b.header("Content-Type", "application/octet-stream");
  auto req = b.build();
  if (!req) co_return infra::unexpected(error::Error::http(std::move(req).error()));
  auto op = send(*client_, std::move(*req), "object storage get req: ");
  auto t = co_await std::move(op);
  if (!t) co_return infra::unexpected(std::move(t).error());
  co_return restclient::object_storage::process_object_storage_get_rsp(std::move(t->body), t->head.status);
}

boost::asio::awaitable<infra::Expected<std::string, error::Error>> DataApi::put(const qnspec::objstart::PutUrl& url,
                                                                                Body data) const {
  RequestBuilder b("PUT", url.url.expose());
  add_descriptor_headers(b, url.header);
  b.header("Content-Length", std::to_string(data.size()));
  b.body(std::move(data));
  auto req = b.build();
  if (!req) co_return infra::unexpected(error::Error::http(std::move(req).error()));
  auto op = send(*client_, std::move(*req), "object storage put req: ");
  auto t = co_await std::move(op);
  if (!t) co_return infra::unexpected(std::move(t).error());
  auto ok = restclient::object_storage::process_object_storage_put_rsp(std::move(t->body), t->head.status);
  if (!ok) co_return infra::unexpected(std::move(ok).error());
  co_return read_etag(t->head.headers);
}

infra::Expected<std::string, error::Error> read_etag(const qnconnector::client::HeaderMap& headers) {
  const auto etag = headers.get("etag");
  if (!etag) return infra::unexpected(error::Error::etag_not_available());
  if (!visible_ascii(*etag)) return infra::unexpected(error::Error::header_str_error());
  return std::string(*etag);
}

}  // namespace restsdk::api
