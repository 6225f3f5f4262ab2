#pragma once
// The engine's side of the storage-service REST client: the conversion of its error into
// an engine error, the clients the operation context holds, the factory that makes them,
// and the binding of the shared retry loop to them.
//
//   ServiceSide side{rest_qn_api(ctx->session().api())};
//   auto r = co_await retry::run<Rsp>(ctx, label, CallFamily::Service, policy, side, fatal, attempt);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qnspec/session.h"
#include "qnspec/sync_config.h"
#include "restsdk/api.h"
#include "restsdk/error.h"
#include "syncer/context/clients.h"
#include "syncer/error.h"

namespace syncer::context {

// The first matching rule: service error codes, expired pre-signed URLs, object-store
// codes, certificate failures, proxy refusals, network failures, 503, unusable
// interfaces; anything else stays a RestClient error. What the retry test needs
// (the service's verdict, a bare status, an object-store code) rides along.
error::Error from_rest_error(restsdk::error::Error e);

class RestQnApi final : public QnApi {
 public:
  explicit RestQnApi(restsdk::api::QnApi api) : api_(std::move(api)) {}
  std::string get_interface_name() const override { return api_.get_interface_name(); }
  std::string get_interface_uniqid() override { return api_.get_interface_uniqid(); }
  std::optional<HttpClientStats> http_stats() const override;
  const restsdk::api::QnApi& rest() const { return api_; }

 private:
  restsdk::api::QnApi api_;
};

class RestDataApi final : public DataApi {
 public:
  explicit RestDataApi(restsdk::api::DataApi api) : api_(std::move(api)) {}
  std::string get_interface_name() const override { return api_.get_interface_name(); }
  std::string get_interface_uniqid() override { return api_.get_interface_uniqid(); }
  std::optional<HttpClientStats> http_stats() const override;
  const restsdk::api::DataApi& rest() const { return api_; }

 private:
  restsdk::api::DataApi api_;
};

// Makes the REST client's handles.
class RestClientFactory final : public ClientFactory {
 public:
  infra::Expected<std::shared_ptr<QnApi>, error::Error> new_qn_api(const std::string& host, Params p) override;
  infra::Expected<std::shared_ptr<DataApi>, error::Error> new_s3_api(const QnApi& api, Params p) override;
  infra::Expected<std::shared_ptr<DataApi>, error::Error> new_kw_api(const QnApi& api, Params p) override;
};

// The REST handle behind a context client; an Unknown error for a client of another maker.
infra::Expected<const restsdk::api::QnApi*, error::Error> rest_qn_api(const QnApi& api);
infra::Expected<const restsdk::api::DataApi*, error::Error> rest_data_api(const DataApi& api);

// The retry loop's view of a REST handle (see retry_loop.h).
template <class Handle>
struct RestSide {
  Handle& api;
  std::string interface_uniqid() { return api.get_interface_uniqid(); }
  void report_error(const restsdk::error::Error& e, const std::string& uniqid, uint64_t seq) {
    api.report_error(e, uniqid, seq);
  }
  error::Error to_error(const restsdk::error::Error& e) { return from_rest_error(e); }
  std::string debug(const restsdk::error::Error& e) { return e.debug(); }
};
using ServiceSide = RestSide<const restsdk::api::QnApi>;
using DataSide = RestSide<const restsdk::api::DataApi>;

// The calls this layer wraps itself. The sync configuration: POST with the Access token
// and the session id. The session end: PATCH with the Access token and no session id.
boost::asio::awaitable<infra::Expected<qnspec::cset::GetSyncConfigRsp, restsdk::error::Error>> get_sync_config(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session, uint32_t storage_id, uint32_t cset_id,
    const qnspec::cset::GetSyncConfigReq& req);
boost::asio::awaitable<infra::Expected<qnspec::session::EndSessionRsp, restsdk::error::Error>> end_session(
    const restsdk::api::QnApi& api, const qnspec::session::Session& session, uint8_t session_type,
    uint32_t parent_resource_id, uint32_t resource_id, const qnspec::session::EndSessionReq& req);

}  // namespace syncer::context
