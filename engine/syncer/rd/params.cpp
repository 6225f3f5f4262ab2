#include "syncer/rd/params.h"

#include "infra/debugfmt.h"
#include "syncer/bkp/params.h"

namespace syncer::rd {

using error::Error;
using error::ErrorKind;
using Tag = error::ErrorKind::Tag;

infra::Expected<ReadParams, Error> ReadParams::new_(std::string quennar_url, uint32_t sid, uint32_t cid,
                                                     std::string snapshot_id, qnspec::session::Session session,
                                                     std::string tenant_id, uint64_t job_id,
                                                     std::string_view workload_type) {
  auto w = workload_from_str(workload_type);
  if (w == WorkloadType::Invalid) return infra::unexpected(Error(Tag::InvalidWorkloadType));
  ReadParams p;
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

infra::Expected<infra::Unit, Error> ReadParams::validate() const {
  if ((buffer_alignment & (buffer_alignment - 1)) != 0)
    return infra::unexpected(Error(ErrorKind(Tag::InvalidReadParams, "Buffer Alignment should be multiple of 2")));
  if (buffer_alignment == 0)
    return infra::unexpected(Error(ErrorKind(Tag::InvalidReadParams, "Buffer Alignment can't be zero.")));
  return infra::Unit{};
}

infra::Expected<std::string, Error> ReadParams::is_valid_snapshot(const std::optional<std::string>& requested) const {
  if (!requested && !snapshot_id.empty()) return snapshot_id;
  if (requested && !requested->empty() && snapshot_id.empty()) return *requested;
  return infra::unexpected(Error(ErrorKind(
      Tag::UnexpectedInput, "Unexpected Input: Given snapshot_id and snapshot_id in context are both set or unset.")));
}

void ReadParams::wipe_secrets() {
  bkp::BackupParams::wipe_session(session);
  proxy.wipe_secrets();
  proxy.drop_token_sender();
}

std::string ReadParams::debug() const {
  return infra::debugfmt::Record("ReadParams")
      .field("quennar_url", quennar_url)
      .field("sid", sid)
      .field("cid", cid)
      .field("snapshot_id", snapshot_id)
      .field("session", infra::debugfmt::Raw{session.debug()})
      .field("tenant_id", tenant_id)
      .field("job_id", job_id)
      .field("workload_type", infra::debugfmt::Raw{std::string(debug_name(workload_type))})
      .field("proxy", infra::debugfmt::Raw{proxy.debug()})
      .field("mem_limit", mem_limit)
      .field("bw_limit", bw_limit)
      .field("io_threads", io_threads)
      .field("blocking_threads", blocking_threads)
      .field("cpu_threads", cpu_threads)
      .field("codec", uint64_t{codec})
      .field("connect_timeout", connect_timeout)
      .field("meta_timeout", meta_timeout)
      .field("data_timeout", data_timeout)
      .field("meta_retry_info", infra::debugfmt::Raw{meta_retry_info.debug()})
      .field("data_retry_info", infra::debugfmt::Raw{data_retry_info.debug()})
      .field("ssl_insecure", ssl_insecure)
      .field("kw_ssl_insecure", kw_ssl_insecure)
      .field("buffer_alignment", buffer_alignment)
      .field("file_limit", file_limit)
      .field("file_weight_factor", uint64_t{file_weight_factor})
      .field("data_limit", data_limit)
      .finish();
}

}  // namespace syncer::rd
