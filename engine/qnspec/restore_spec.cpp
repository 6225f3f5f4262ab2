#include "qnspec/restore_spec.h"

#include "qnspec/host.h"
#include "qnspec/record_codec.h"

namespace qnspec::restore_spec {

QNSPEC_DEFINE_READERS(DownloadInfo)

Decoded<std::optional<DownloadInfo>> DownloadInfo::read_optional_msgpack(std::string_view body) {
  return wire::read_msgpack_value<std::optional<DownloadInfo>>(body);
}

Decoded<std::optional<DownloadInfo>> DownloadInfo::read_optional_json(std::string_view body) {
  return wire::read_json_value<std::optional<DownloadInfo>>(body);
}

std::string DownloadInfo::debug() const { return wire::debug_string(*this); }

std::optional<std::string> DownloadInfo::host_name() const { return get_hostname(url.expose()); }

}  // namespace qnspec::restore_spec
