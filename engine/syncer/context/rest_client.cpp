#include "syncer/context/rest_client.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "definitions/defs.h"
#include "qnspec/endpoints.h"
#include "restsdk/generic.h"
#include "restsdk/restclient.h"
#include "syncer/retry.h"

namespace syncer::context {

using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using RestError = restsdk::error::Error;

namespace {

bool listed(const std::vector<std::string>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::optional<Error> from_service_record(const qnspec::apierror::APIError& a) {
  namespace qn = defs::qn;
  if (listed(qn::quennar_session_corruption_error_codes(), a.code)) return Error(ErrorKind(Tag::SessionCorrupted, a.code));
  if (listed(qn::quennar_session_already_cancelled_error_codes(), a.code))
    return Error(ErrorKind(Tag::SessionAlreadyCancelled, a.code));
  if (listed(qn::quennar_session_already_ended_error_codes(), a.code))
    return Error(ErrorKind(Tag::SessionAlreadyEnded, a.code));
  if (qn::is_block_missing_error(a.code)) return Error(ErrorKind(Tag::BlockMissing).path(std::string()));
  if (listed(qn::quennar_token_expired_error_codes(), a.code)) return Error(Tag::QuennarTokenExpired);
  return std::nullopt;
}

std::optional<Error> from_store_document(uint16_t status, const qnspec::s3::S3ErrorImpl& d) {
  namespace qn = defs::qn;
  if (d.code == "InvalidObjectState" && status == 403) return Error(ErrorKind(Tag::S3InvalidObjectState, d.message));
  if (listed(qn::datasvc_session_corruption_error_codes(), d.code))
    return Error(ErrorKind(Tag::SessionCorrupted, d.message));
  if (listed(qn::datasvc_session_already_cancelled_error_codes(), d.code))
    return Error(ErrorKind(Tag::SessionAlreadyCancelled, d.message));
  if (listed(qn::datasvc_session_already_ended_error_codes(), d.code))
    return Error(ErrorKind(Tag::SessionAlreadyEnded, d.message));
  if (qn::is_block_corrupted_error(d.code)) return Error(ErrorKind(Tag::QuillmereBlockCorrupted, d.code));
  if (qn::is_block_missing_error(d.code)) return Error(ErrorKind(Tag::QuillmereBlockMissing, d.code));
  if (d.code == "CacheVolumeFull") return Error(ErrorKind(Tag::QuillmereVolumeFull, d.code));
  if (d.code == "VolumeUnmounted") return Error(ErrorKind(Tag::QuillmereVolumeUnmounted, d.code));
  if (d.code == "CacheIOError") return Error(ErrorKind(Tag::QuillmereIoError, d.code));
  return std::nullopt;
}

// The HTTP layer's debug text when the certificate check refused the peer.
std::optional<std::string> certificate_failure(const RestError& e) {
  const qnconnector::client::Error* http = nullptr;
  if (const auto* c = e.connector_error()) http = c->http_transport();
  if (!http) return std::nullopt;
  std::string d = http->debug();
  if (d.find("certificate verify failed") == std::string::npos) return std::nullopt;
  return d;
}

}  // namespace

Error from_rest_error(RestError e) {
  if (const auto* a = e.api_error())
    if (auto m = from_service_record(*a)) return std::move(*m);
  if (e.is_s3_url_expired()) return Error(Tag::S3DownloadUrlExpired);
  if (const auto* d = e.s3_document())
    if (auto m = from_store_document(e.status().value_or(0), *d)) return std::move(*m);
  if (auto t = certificate_failure(e)) return Error(ErrorKind(Tag::CertificateVerifyFailed, std::move(*t)));
  if (auto t = e.is_proxy_auth_error()) return Error(ErrorKind(Tag::ProxyAuthentication, std::move(*t)));
  if (auto t = e.is_networkissue_error()) return Error(ErrorKind(Tag::Network, std::move(*t)));
  if (e.is_service_unavailable()) return Error(ErrorKind(Tag::QuennarServiceUnavailable, e.to_string()));
  switch (e.kind()) {
    case RestError::Kind::NWInterfaceUnavailable: return Error(Tag::NoNetworkInterface);
    case RestError::Kind::NWInterfaceBlacklisted: return Error(Tag::NetworkInterfacesBlacklisted);
    case RestError::Kind::NWInterfaceWhitelisted: return Error(Tag::NetworkInterfacesNotWhitelisted);
    default: break;
  }
  retry::RestFacts facts;
  if (const auto* a = e.api_error()) {
    facts.service_retryable = a->retryable.value_or(false);
    facts.service_code = a->code;
  }
  else if (e.kind() == RestError::Kind::HTTPProtocol) facts.http_status = e.status();
  else if (const auto* d = e.s3_document()) facts.s3_code = d->code;
  std::string display = e.to_string(), debug = e.debug();
  return Error(ErrorKind(Tag::RestClient).inner(error::Wrapped::of(std::move(facts), std::move(display), std::move(debug))));
}

namespace {
HttpClientStats to_stats(const qnconnector::client::HttpStats& s) {
  return HttpClientStats{s.free_slots, s.request_bytes, s.response_bytes};
}
}  // namespace

std::optional<HttpClientStats> RestQnApi::http_stats() const { return to_stats(api_.http_stats()); }
std::optional<HttpClientStats> RestDataApi::http_stats() const { return to_stats(api_.http_stats()); }

infra::Expected<std::shared_ptr<QnApi>, Error> RestClientFactory::new_qn_api(const std::string& host, Params p) {
  auto c = restsdk::restclient::RestClient::new_(host, std::move(p));
  if (!c) return infra::unexpected(from_rest_error(std::move(c).error()));
  return std::shared_ptr<QnApi>(std::make_shared<RestQnApi>(restsdk::api::QnApi(std::move(*c))));
}

infra::Expected<std::shared_ptr<DataApi>, Error> RestClientFactory::new_s3_api(const QnApi&, Params p) {
  auto d = restsdk::api::QnApi::new_s3_api(std::move(p));
  if (!d) return infra::unexpected(from_rest_error(std::move(d).error()));
  return std::shared_ptr<DataApi>(std::make_shared<RestDataApi>(std::move(*d)));
}

infra::Expected<std::shared_ptr<DataApi>, Error> RestClientFactory::new_kw_api(const QnApi&, Params p) {
  auto d = restsdk::api::QnApi::new_kw_api(std::move(p));
  if (!d) return infra::unexpected(from_rest_error(std::move(d).error()));
  return std::shared_ptr<DataApi>(std::make_shared<RestDataApi>(std::move(*d)));
}

infra::Expected<const restsdk::api::QnApi*, Error> rest_qn_api(const QnApi& api) {
  if (const auto* r = dynamic_cast<const RestQnApi*>(&api)) return &r->rest();
  return infra::unexpected(Error::unknown("storage-service client is not a REST client"));
}

infra::Expected<const restsdk::api::DataApi*, Error> rest_data_api(const DataApi& api) {
  if (const auto* r = dynamic_cast<const RestDataApi*>(&api)) return &r->rest();
  return infra::unexpected(Error::unknown("data client is not a REST client"));
}

boost::asio::awaitable<infra::Expected<qnspec::cset::GetSyncConfigRsp, RestError>> get_sync_config(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session, uint32_t storage_id, uint32_t cset_id,
    const qnspec::cset::GetSyncConfigReq& req) {
  namespace generic = restsdk::restclient::generic;
  const auto& rc = api.client();
  auto client = rc.select_client();
  std::string url = qnspec::endpoints::sync_config_url(rc.base_url(), storage_id, cset_id);
  const generic::RequestHeaderOptions opts{true, rc.codec(), generic::TokenKind::Access};
  auto op = generic::post<qnspec::cset::GetSyncConfigRsp>(*client, std::move(url), session, opts, req);
  auto rsp = co_await std::move(op);
  co_return rsp;
}

boost::asio::awaitable<infra::Expected<qnspec::session::EndSessionRsp, RestError>> end_session(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session, uint8_t session_type,
    uint32_t parent_resource_id, uint32_t resource_id, const qnspec::session::EndSessionReq& req) {
  namespace generic = restsdk::restclient::generic;
  const auto& rc = api.client();
  auto client = rc.select_client();
  std::string url =
      qnspec::session::end_url(rc.base_url(), session.session_id, session_type, parent_resource_id, resource_id);
  const generic::RequestHeaderOptions opts{false, rc.codec(), generic::TokenKind::Access};
  auto op = generic::patch<qnspec::session::EndSessionRsp>(*client, std::move(url), session, opts, req);
  auto rsp = co_await std::move(op);
  co_return rsp;
}

}  // namespace syncer::context
