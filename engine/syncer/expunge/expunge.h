#pragma once
// An expunge job as the C interface reaches it, its parameter record, and the reply handle
// every expunge request carries until it is answered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/oneshot.h"
#include "waitg/waitgroup.h"

#include "infra/debugfmt.h"
#include "qnspec/session.h"
#include "qnspec/sync_config.h"
#include "syncer/error.h"
#include "syncer/proxy.h"
#include "syncer/workload.h"

namespace syncer::expunge {

struct ExpungeParams {
  // Fails with 100064 when the workload name is not a known one.
  static infra::Expected<ExpungeParams, error::Error> new_(std::string quennar_host, uint32_t storage_id,
                                                           uint32_t cset_id, std::string snapshot_id,
                                                           qnspec::session::Session session, std::string tenant_id,
                                                           uint64_t job_id, std::string_view workload_type) {
    auto w = workload_from_str(workload_type);
    if (w == WorkloadType::Invalid) return infra::unexpected(error::Error(error::ErrorKind::Tag::InvalidWorkloadType));
    ExpungeParams p;
    p.job_id = job_id;
    p.quennar_host = std::move(quennar_host);
    p.storage_id = storage_id;
    p.cset_id = cset_id;
    p.session = std::move(session);
    p.tenant_id = std::move(tenant_id);
    p.workload_type = w;
    p.snapshot_id = std::move(snapshot_id);
    return p;
  }
  ExpungeParams clone() const { return *this; }

  uint64_t job_id = 0;
  std::string quennar_host;
  uint32_t storage_id = 0;
  uint32_t cset_id = 0;
  qnspec::session::Session session;
  std::string tenant_id;
  WorkloadType workload_type = WorkloadType::Invalid;
  std::string snapshot_id;
  uint64_t mem_limit = 0;
  bool ssl_insecure = false;
  bool kw_ssl_insecure = false;
  uint64_t bwlimit = 0;
  Proxy proxy;
  uint64_t io_threads = 1;
  uint64_t blocking_threads = 3;
  uint64_t cpu_threads = 1;
  uint8_t codec = 0;
  uint64_t connect_timeout = 0;
  uint64_t data_timeout = 0;
  uint64_t meta_timeout = 0;
  qnspec::cset::RetryInfo meta_retry_info;
  qnspec::cset::RetryInfo data_retry_info;

  // Every field but secrets.
  std::string debug() const {
    return infra::debugfmt::Record("ExpungeParams")
        .field("job_id", job_id)
        .field("quennar_host", quennar_host)
        .field("storage_id", storage_id)
        .field("cset_id", cset_id)
        .field("session", infra::debugfmt::Raw{session.debug()})
        .field("tenant_id", tenant_id)
        .field("workload_type", infra::debugfmt::Raw{std::string(debug_name(workload_type))})
        .field("snapshot_id", snapshot_id)
        .field("mem_limit", mem_limit)
        .field("ssl_insecure", ssl_insecure)
        .field("kw_ssl_insecure", kw_ssl_insecure)
        .field("bwlimit", bwlimit)
        .field("proxy", infra::debugfmt::Raw{proxy.debug()})
        .field("io_threads", io_threads)
        .field("blocking_threads", blocking_threads)
        .field("cpu_threads", cpu_threads)
        .field("codec", uint64_t{codec})
        .field("connect_timeout", connect_timeout)
        .field("data_timeout", data_timeout)
        .field("meta_timeout", meta_timeout)
        .field("meta_retry_info", infra::debugfmt::Raw{meta_retry_info.debug()})
        .field("data_retry_info", infra::debugfmt::Raw{data_retry_info.debug()})
        .finish();
  }
};

}  // namespace syncer::expunge

namespace syncer::context {
class Context;
}
namespace syncer::expunge::expungepipeline {
class ExpungePipeline;
}
namespace hc {
class HCManager;
}

namespace syncer::expunge::expunge {

// The answer to one request: success, or why it failed.
using ExpungeResult = infra::Expected<infra::Unit, error::Error>;

// One request's reply handle; moved along with the request, never shared. Dropped without an
// answer, it closes the reply (the requester sees a closed channel) and releases its guard.
class ExpungeContext {
 public:
  ExpungeContext(waitg::waitgroup::WaitGuard guard, infra::sync::oneshot::Sender<ExpungeResult> tx)
      : guard_(std::move(guard)), tx_(std::move(tx)) {}
  ExpungeContext(ExpungeContext&&) = default;
  ExpungeContext& operator=(ExpungeContext&&) = delete;

  // Delivers the one answer, logging one that nobody waits for any more; the guard is
  // released only after the send, so the job's wait group reaches zero once every accepted
  // request has been answered.
  static void send_result_back(ExpungeContext ctx, const std::string& path, const std::string& snapshot_id,
                               ExpungeResult result);

 private:
  // Declared first so that it goes last: the reply closes before the count drops.
  std::optional<waitg::waitgroup::WaitGuard> guard_;
  infra::sync::oneshot::Sender<ExpungeResult> tx_;
};

// The job behind an expunge handle: the started operation context, the pipeline and the
// count of requests not yet answered. Copies of the handle share all three.
class Expunge {
 public:
  Expunge(std::shared_ptr<context::Context> ctx, std::shared_ptr<expungepipeline::ExpungePipeline> pipeline)
      : ctx_(std::move(ctx)), pipeline_(std::move(pipeline)) {}
  Expunge(const Expunge&) = delete;
  Expunge& operator=(const Expunge&) = delete;

  // The job over a started context (sync configuration loaded) and the change set's hash-cache
  // manager; the pipeline's stages are running when it returns.
  static std::shared_ptr<Expunge> with_context(std::shared_ptr<context::Context> ctx,
                                               std::shared_ptr<hc::HCManager> hcm);

  // The context's verdict on a failed command's error.
  error::Error report_error(error::Error e);

  // Expunges one path of one snapshot: its one answer. A reply dropped unanswered is 100015.
  boost::asio::awaitable<ExpungeResult> expunge(std::string snapshot_id, std::string path);

  // Waits until every accepted request has been answered, stops the pipeline, ends the server
  // session with `state` and logs the statistics; the session's end decides the outcome.
  boost::asio::awaitable<ExpungeResult> end(int8_t state);

  const std::shared_ptr<context::Context>& context() const { return ctx_; }
  const waitg::waitgroup::WaitGroup& requests() const { return requests_; }

 private:
  std::shared_ptr<context::Context> ctx_;
  std::shared_ptr<expungepipeline::ExpungePipeline> pipeline_;
  waitg::waitgroup::WaitGroup requests_;
};

}  // namespace syncer::expunge::expunge
