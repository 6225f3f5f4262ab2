#include "syncer/expunge/params.h"

#include "infra/debugfmt.h"

namespace syncer::expunge {

using error::Error;
using Tag = error::ErrorKind::Tag;
using infra::debugfmt::Raw;

infra::Expected<ExpungeParams, Error> ExpungeParams::new_(std::string quennar_url, uint32_t sid, uint32_t cid,
                                                          std::string snapshot_id, qnspec::session::Session session,
                                                          std::string tenant_id, uint64_t job_id,
                                                          std::string_view workload_type) {
  auto w = workload_from_str(workload_type);
  if (w == WorkloadType::Invalid) return infra::unexpected(Error(Tag::InvalidWorkloadType));
  ExpungeParams p;
  p.quennar_url = std::move(quennar_url);
  p.sid = sid;
  p.cid = cid;
  p.snapshot_id = std::move(snapshot_id);
  p.session = std::move(session);
  p.tenant_id = std::move(tenant_id);
  p.job_id = job_id;
  p.workload_type = w;
  return p;
}

std::string ExpungeParams::debug() const {
  return infra::debugfmt::Record("ExpungeParams")
      .field("quennar_url", quennar_url)
      .field("session", Raw{session.debug()})
      .field("tenant_id", tenant_id)
      .field("snapshot_id", snapshot_id)
      .field("proxy", Raw{proxy.debug()})
      .field("job_id", job_id)
      .field("mem_limit", mem_limit)
      .field("bw_limit", bw_limit)
      .field("io_threads", io_threads)
      .field("blocking_threads", blocking_threads)
      .field("cpu_threads", cpu_threads)
      .field("connect_timeout", connect_timeout)
      .field("data_timeout", data_timeout)
      .field("meta_timeout", meta_timeout)
      .field("sid", sid)
      .field("cid", cid)
      .field("meta_retry_info", Raw{meta_retry_info.debug()})
      .field("data_retry_info", Raw{data_retry_info.debug()})
      .field("ssl_insecure", ssl_insecure)
      .field("kw_ssl_insecure", kw_ssl_insecure)
      .field("workload_type", Raw{std::string(debug_name(workload_type))})
      .finish();
}

}  // namespace syncer::expunge
