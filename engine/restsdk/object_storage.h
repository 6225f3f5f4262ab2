#pragma once
// The HTTP/1.1 client pool for pre-signed URLs (cloud object stores and the cache server),
// and the reply rules of those transfers with the object stores' XML error document.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "infra/expected.h"
#include "qnconnector/client/message.h"
#include "qnspec/s3.h"
#include "restsdk/client_pool.h"
#include "restsdk/error.h"
#include "restsdk/restclient_params.h"

namespace restsdk::restclient::object_storage {

class ObjectStorageClient {
 public:
  // Clients of the data group, never offering HTTP/2. A network filter is refused with
  // Unknown until the interface refresh exists; a client count of 0 likewise.
  static infra::Expected<std::unique_ptr<ObjectStorageClient>, error::Error> new_(RestClientParams params);

  ObjectStorageClient(const ObjectStorageClient&) = delete;
  ObjectStorageClient& operator=(const ObjectStorageClient&) = delete;

  ClientPool::ClientPtr select_client() const { return pool_->select_client(); }
  qnconnector::client::HttpStats http_stats() const { return pool_->http_stats(); }
  // Without a network filter: nothing happens.
  void report_error(const error::Error& err, std::string uniq_id, uint64_t seq_id) const;
  const ClientPool& pool() const { return *pool_; }

 private:
  explicit ObjectStorageClient(std::unique_ptr<ClientPool> p) : pool_(std::move(p)) {}
  std::unique_ptr<ClientPool> pool_;
};

// Upload replies: 200 and 201 give the body back unchanged.
infra::Expected<qnconnector::client::Body, error::Error> process_object_storage_put_rsp(qnconnector::client::Body body,
                                                                                       uint16_t status);
// Download replies: 200 and 206 give the body back unchanged.
infra::Expected<qnconnector::client::Body, error::Error> process_object_storage_get_rsp(qnconnector::client::Body body,
                                                                                       uint16_t status);
// The XML error document, with one retry past a UTF-8 byte-order mark; XmlParse otherwise.
infra::Expected<qnspec::s3::S3ErrorImpl, error::Error> parse_xml(std::string_view text);

// 301, 304, 307, 400, 401, 403, 404, 409, 412, 416, 500, 501: statuses that carry an XML document.
bool is_xml_error_status(uint16_t status);

}  // namespace restsdk::restclient::object_storage
