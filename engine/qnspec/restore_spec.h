// Download records of the data service: the pre-signed download descriptor.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qnspec/record.h"
#include "qnspec/secret_string.h"

namespace qnspec::restore_spec {

// Where one stored object is fetched from: a pre-signed URL and the headers its GET carries.
struct DownloadInfo {
  std::string download_type;  // "Block", "Bag", or a special kind ("Zero", "Sparse")
  std::optional<std::map<std::string, SecretString>> header;
  SecretString url;
  std::string url_type;  // "Tarnhold" for the cache server, anything else the object store

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("DownloadInfo", required<&DownloadInfo::download_type>("downloadType", "download_type"),
                  optional<&DownloadInfo::header>("header", "header"),
                  required<&DownloadInfo::url>("url", "url"),
                  required<&DownloadInfo::url_type>("urlType", "url_type"));
  }
  QNSPEC_WIRE_READERS(DownloadInfo);
  // The value of a "downloadInfo" key: nil or null gives none.
  static Decoded<std::optional<DownloadInfo>> read_optional_msgpack(std::string_view body);
  static Decoded<std::optional<DownloadInfo>> read_optional_json(std::string_view body);

  DownloadInfo clone() const { return *this; }
  // DownloadInfo { download_type: "Block", header: Some({"h": "SecretString"}), url: "SecretString", ... }:
  // neither the URL nor any header value is shown.
  std::string debug() const;

  bool is_url_type_kw() const { return url_type == "Tarnhold"; }
  std::optional<std::string> host_name() const;

  bool operator==(const DownloadInfo&) const = default;
};

}  // namespace qnspec::restore_spec
