#pragma once
// The handles an engine operation reaches the storage service and object storage through:
// QnApi owns the REST client pool (and runs the token refresh), DataApi owns one
// object-storage pool (downloads and uploads on pre-signed URLs). Both are immutable after
// construction and callable from any number of tasks at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnconnector/client/message.h"
#include "qnconnector/nw_interface.h"
#include "qnspec/expunge.h"
#include "qnspec/objstart.h"
#include "qnspec/restore_spec.h"
#include "qnspec/session.h"
#include "restsdk/error.h"
#include "restsdk/object_storage.h"
#include "restsdk/restclient.h"

namespace restsdk::api {

class DataApi {
 public:
  explicit DataApi(std::unique_ptr<restclient::object_storage::ObjectStorageClient> c) : client_(std::move(c)) {}

  // GET of the descriptor's URL with its headers, then Content-Type application/octet-stream.
  // The body on 200 or 206.
  boost::asio::awaitable<infra::Expected<qnconnector::client::Body, error::Error>> get(
      const qnspec::restore_spec::DownloadInfo& info) const;
  // PUT of `data` (shared, never copied) with the descriptor's headers and Content-Length.
  // The ETag byte for byte, quotes included, on 200 or 201.
  boost::asio::awaitable<infra::Expected<std::string, error::Error>> put(const qnspec::objstart::PutUrl& url,
                                                                         qnconnector::client::Body data) const;

  qnconnector::client::HttpStats http_stats() const { return client_->http_stats(); }
  // Each question takes the next client of the rotation and answers for it.
  std::string get_interface_name() const { return client_->select_client()->get_interface_name(); }
  std::string get_interface_uniqid() const { return client_->select_client()->get_interface_uniqid(); }
  std::optional<qnconnector::NWInterface> get_inuse_nwinterfaces() const {
    return client_->select_client()->get_interface();
  }
  void report_error(const error::Error& err, std::string uniq_id, uint64_t seq_id) const {
    client_->report_error(err, std::move(uniq_id), seq_id);
  }
  const restclient::object_storage::ObjectStorageClient& client() const { return *client_; }

 private:
  std::unique_ptr<restclient::object_storage::ObjectStorageClient> client_;
};

// The ETag of an upload reply, byte for byte with its quotes: ETagNotAvailable when absent,
// HeaderStrError for a byte outside TAB and 0x20..0x7E.
infra::Expected<std::string, error::Error> read_etag(const qnconnector::client::HeaderMap& headers);

class QnApi {
 public:
  explicit QnApi(std::unique_ptr<restclient::RestClient> c) : client_(std::move(c)) {}

  static infra::Expected<DataApi, error::Error> new_s3_api(restclient::RestClientParams params);
  static infra::Expected<DataApi, error::Error> new_kw_api(restclient::RestClientParams params);

  // POST /control/v1/sessions/<id>/refresh with the refresh token and no session id.
  boost::asio::awaitable<infra::Expected<qnspec::session::RefreshTokenRsp, error::Error>> refresh_token(
      const qnspec::session::Session& session, const qnspec::session::RefreshTokenReq& req) const;

  // POST /data/v1/qnobjs/expungeDeleteStarts and .../expungeDeleteCommits on the next client
  // of the pool, with the session id and the access token. A path that is not UTF-8 fails
  // the whole body before anything is sent.
  boost::asio::awaitable<infra::Expected<qnspec::expunge::BatchExpungeStartResponse, error::Error>> expunge_start(
      const qnspec::session::Session& session, const qnspec::expunge::BatchExpungeStartRequest& req) const;
  boost::asio::awaitable<infra::Expected<qnspec::expunge::BatchExpungeCommitResponse, error::Error>> expunge_commit(
      const qnspec::session::Session& session, const qnspec::expunge::BatchExpungeCommitRequest& req) const;

  qnconnector::client::HttpStats http_stats() const { return client_->http_stats(); }
  std::string get_interface_name() const { return client_->select_client()->get_interface_name(); }
  std::string get_interface_uniqid() const { return client_->select_client()->get_interface_uniqid(); }
  std::optional<qnconnector::NWInterface> get_inuse_nwinterfaces() const {
    return client_->select_client()->get_interface();
  }
  void report_error(const error::Error& err, std::string uniq_id, uint64_t seq_id) const {
    client_->report_error(err, std::move(uniq_id), seq_id);
  }
  const restclient::RestClient& client() const { return *client_; }

 private:
  std::unique_ptr<restclient::RestClient> client_;
};

}  // namespace restsdk::api
