#include "syncer/bkp/params.h"

#include <algorithm>

#include "infra/debugfmt.h"

namespace syncer {

using error::Error;
using error::ErrorKind;
using Tag = error::ErrorKind::Tag;

infra::Expected<infra::Unit, Error> AttrValue::validate(const std::string& attr_id) const {
  if (!encrypt || *encrypt == "true") return infra::Unit{};
  return infra::unexpected(Error(ErrorKind(Tag::UnexpectedInput, "Unexpected Input: Got Wrong value of encrypt : " +
                                                                     *encrypt + ", for attr_id : " + attr_id)));
}

}  // namespace syncer

namespace syncer::bkp {

using error::Error;
using error::ErrorKind;
using Tag = error::ErrorKind::Tag;

namespace {
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
  s.shrink_to_fit();
}
}  // namespace

infra::Expected<BackupParams, Error> BackupParams::new_(std::string quennar_url, uint32_t storage_id,
                                                         uint32_t cset_id, qnspec::session::Session session,
                                                         std::string tenant_id, uint64_t job_id,
                                                         std::string_view workload_type) {
  auto w = workload_from_str(workload_type);
  if (w == WorkloadType::Invalid) return infra::unexpected(Error(Tag::InvalidWorkloadType));
  BackupParams p;
  p.quennar_url = std::move(quennar_url);
  p.storage_id = storage_id;
  p.cset_id = cset_id;
  p.session = std::move(session);
  p.tenant_id = std::move(tenant_id);
  p.job_id = job_id;
  p.workload_type = w;
  return p;
}

infra::Expected<infra::Unit, Error> BackupParams::validate() const {
  if ((buffer_alignment & (buffer_alignment - 1)) != 0)
    return infra::unexpected(Error(ErrorKind(Tag::InvalidReadParams, "Buffer Alignemnet should be multiple of 2")));
  if (buffer_alignment == 0)
    return infra::unexpected(Error(ErrorKind(Tag::InvalidReadParams, "Buffer Alignement can't be zero.")));
  return infra::Unit{};
}

void BackupParams::set_nwfilter_params(std::vector<std::string> nwblacklist, std::vector<std::string> nwwhitelist,
                                       bool unlisted_is_whitelist, uint32_t ssid_detection_timeout) {
  nw_filter = restsdk::nwrefresh_utils::NetworkFilterParams{std::move(nwblacklist), std::move(nwwhitelist),
                                                            unlisted_is_whitelist, ssid_detection_timeout};
}

void BackupParams::wipe_session(qnspec::session::Session& s) {
  wipe(s.refresh_token.expose_mut());
  wipe(s.access_token.expose_mut());
  wipe(s.platform_token.expose_mut());
}

void BackupParams::wipe_secrets() {
  wipe_session(session);
  proxy.wipe_secrets();
  proxy.drop_token_sender();
}

std::string BackupParams::debug() const {
  auto nw = nw_filter ? infra::debugfmt::Raw{"Some(" + nw_filter->debug() + ")"} : infra::debugfmt::Raw{"None"};
  return infra::debugfmt::Record("BackupParams")
      .field("quennar_url", quennar_url)
      .field("storage_id", storage_id)
      .field("cset_id", cset_id)
      .field("session", infra::debugfmt::Raw{session.debug()})
      .field("tenant_id", tenant_id)
      .field("job_id", job_id)
      .field("workload_type", infra::debugfmt::Raw{std::string(debug_name(workload_type))})
      .field("proxy", infra::debugfmt::Raw{proxy.debug()})
      .field("nw_filter", nw)
      .field("mem_limit", mem_limit)
      .field("bw_limit", bw_limit)
      .field("kw_bw_limit", kw_bw_limit)
      .field("io_threads", io_threads)
      .field("blocking_threads", blocking_threads)
      .field("cpu_threads", cpu_threads)
      .field("connect_timeout", connect_timeout)
      .field("meta_timeout", meta_timeout)
      .field("data_timeout", data_timeout)
      .field("window_expiry", window_expiry)
      .field("failed_op_limit", failed_op_limit)
      .field("buffer_alignment", buffer_alignment)
      .field("meta_retry_info", infra::debugfmt::Raw{meta_retry_info.debug()})
      .field("data_retry_info", infra::debugfmt::Raw{data_retry_info.debug()})
      .field("data_limit", data_limit)
      .field("ssl_insecure", ssl_insecure)
      .field("kw_ssl_insecure", kw_ssl_insecure)
      .field("abort_on_api_error", abort_on_api_error)
      .field("skip_blob_hcache", skip_blob_hcache)
      .finish();
}

}  // namespace syncer::bkp
