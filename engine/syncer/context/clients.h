#pragma once
// The three service clients of an operation as the operation context sees them: the
// storage-service client (control and data service) and two data clients (pre-signed
// object-storage URLs, the cache server), made by one factory from the settings the
// context derives. The REST client implements these; tests record what they get.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "infra/expected.h"
#include "restsdk/restclient_params.h"
#include "syncer/error.h"

namespace syncer::context {

// Traffic totals of one client pool.
struct HttpClientStats {
  uint64_t available_permits = 0;  // free request permits
  uint64_t req_bytes = 0;          // bytes put on the wire by requests
  uint64_t rsp_bytes = 0;          // bytes of responses received
  // HttpClientStats { available_permits: 1, req_bytes: 2, rsp_bytes: 3 }
  std::string debug() const;
  bool operator==(const HttpClientStats&) const = default;
};

// What every client offers the context and the retry loop.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  // The interface the next call uses; may be empty.
  virtual std::string get_interface_name() const = 0;
  // Picks the client of the next call and names its interface; empty without a pool.
  virtual std::string get_interface_uniqid() = 0;
  // Sums over the pool's clients; none when not backed by a pool.
  virtual std::optional<HttpClientStats> http_stats() const = 0;
};

class QnApi : public ServiceClient {};
class DataApi : public ServiceClient {};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  using Params = restsdk::restclient::RestClientParams;
  virtual infra::Expected<std::shared_ptr<QnApi>, error::Error> new_qn_api(const std::string& host, Params p) = 0;
  virtual infra::Expected<std::shared_ptr<DataApi>, error::Error> new_s3_api(const QnApi& api, Params p) = 0;
  virtual infra::Expected<std::shared_ptr<DataApi>, error::Error> new_kw_api(const QnApi& api, Params p) = 0;
};

// The factory builders use when given none; set once by the REST client at start-up.
std::shared_ptr<ClientFactory> default_client_factory();
void set_default_client_factory(std::shared_ptr<ClientFactory> f);

}  // namespace syncer::context
