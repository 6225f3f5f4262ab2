#pragma once
// The REST client of one engine operation: the storage service's address, the body codec
// of its calls and the pool of HTTP clients (HTTP/2 offered) the calls take in rotation.

#include <cstdint>
#include <memory>
#include <string>

#include "definitions/defs.h"
#include "infra/expected.h"
#include "restsdk/client_pool.h"
#include "restsdk/error.h"
#include "restsdk/restclient_params.h"

namespace restsdk::restclient {

class RestClient {
 public:
  // Unbound clients of the meta group. A network filter is refused with Unknown until the
  // interface refresh exists; a client count of 0 likewise.
  static infra::Expected<std::unique_ptr<RestClient>, error::Error> new_(std::string host, RestClientParams params);

  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Host with an optional port; no scheme, no path.
  const std::string& base_url() const { return base_url_; }
  defs::lumarc::Codec codec() const { return codec_; }

  ClientPool::ClientPtr select_client() const { return pool_->select_client(); }
  qnconnector::client::HttpStats http_stats() const { return pool_->http_stats(); }
  // Without a network filter there is no interface to replace: nothing happens.
  void report_error(const error::Error& err, std::string uniq_id, uint64_t seq_id) const;
  const ClientPool& pool() const { return *pool_; }

 private:
  RestClient(std::string host, std::unique_ptr<ClientPool> pool, defs::lumarc::Codec codec)
      : base_url_(std::move(host)), pool_(std::move(pool)), codec_(codec) {}

  std::string base_url_;
  std::unique_ptr<ClientPool> pool_;
  defs::lumarc::Codec codec_;
};

}  // namespace restsdk::restclient
