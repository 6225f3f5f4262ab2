#pragma once
// The storage behind the opaque argument objects of the C interface: lists, maps,
// filters, hash-cache kinds, session records, parameter records and the proxy
// authentication handler. Builders fill them; the export they are handed to
// consumes them.
//
// Text that is not valid UTF-8 stops nothing: the builder marks its object refused
// (the first refusal wins), and the export that consumes it releases it and answers
// 100035 "UnexpectedInput Error: <argument> is not valid UTF-8".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <velmar.h>

#include "infra/mem.h"
#include "infra/stats.h"
#include "qnproxy/token.h"
#include "qnspec/list_request.h"
#include "qnspec/session.h"
#include "qnspec/special_chunk.h"
#include "syncer/bkp/container.h"
#include "syncer/bkp/params.h"
#include "syncer/chdrd/cached_read.h"
#include "syncer/rd/params.h"
#include "syncer/rst/params.h"
#include "syncer/expunge/expunge.h"
#include "syncer/network_check/network_check.h"
#include "syncer/error.h"
#include "syncer/hcache_type.h"

namespace csyncer {

// Which argument of a builder was not valid UTF-8; the first one wins.
struct Refusal {
  std::optional<std::string> argument;
  void refuse(std::string_view arg) {
    if (!argument) argument = std::string(arg);
  }
  void take(const Refusal& other) {
    if (other.argument) refuse(*other.argument);
  }
  bool refused() const { return argument.has_value(); }
};

// 100035 "UnexpectedInput Error: <argument> is not valid UTF-8".
syncer::error::Error refusal_error(std::string_view argument);

// The text of a builder argument, or nothing (and an ERROR event, the bytes of a
// secret shown as SecretString) when it is not valid UTF-8.
std::optional<std::string> builder_text(const char* p, std::string_view argument, bool secret = false);

// Adds one proxy entry of a parameter record; a text that is not UTF-8 refuses the
// record instead, and the credentials read so far are wiped.
void add_proxy_entry(syncer::Proxy& proxy, Refusal& refusal, const char* proxy_type, const char* addr,
                     const char* user_name, const char* pwd, bool is_auth);

// A cache-server status record for the caller, released with free_kwstatus.
CacheStatus* new_cache_status(const infra::stats::CacheStatus& s);

}  // namespace csyncer

struct Session {
  qnspec::session::Session v;
  csyncer::Refusal refusal;
};

struct Vec_String {
  std::vector<std::string> v;
  csyncer::Refusal refusal;
};
struct Vec_PathBuf {
  std::vector<std::string> v;  // raw bytes
};
struct Vec_u64 {
  std::vector<uint64_t> v;
};
struct Vec_FetchChunksReq {
  std::vector<qnspec::restore_spec::ListChunksRequestItemV3> v;
  csyncer::Refusal refusal;
};
struct Vec_MultiSnapshotReqFilter {
  std::vector<qnspec::restore_spec::ListMultiSnapshotsFilterV2> v;
  csyncer::Refusal refusal;
};
struct Vec_AttributeFilter {
  std::vector<qnspec::restore_spec::AttributeFilter> v;
  csyncer::Refusal refusal;
};
struct PathRange {
  qnspec::restore_spec::PathRange v;
};
// Keys keep insertion order is not promised; one value per key, the last wins.
struct HashMap_String__Vec_u8 {
  std::map<std::string, std::vector<uint8_t>> v;
  csyncer::Refusal refusal;
};
struct HashMap_String__AttrValue {
  std::map<std::string, syncer::AttrValue> v;
  csyncer::Refusal refusal;
};
struct HCacheType {
  syncer::HCacheType v;
};
struct BackupParams {
  syncer::bkp::BackupParams v;
  csyncer::Refusal refusal;
};
struct SpecialChunk {
  qnspec::special_chunk::SpecialChunk v;
  csyncer::Refusal refusal;
};
struct ContainerStat {
  syncer::bkp::container::ContainerStat v;
  csyncer::Refusal refusal;
};
// Block id -> the caller's buffer; a repeated id keeps the last buffer.
struct HashMap_String__CallerBuffer {
  std::unordered_map<std::string, infra::mem::CallerBuffer> v;
  csyncer::Refusal refusal;
};
struct RestoreParams {
  syncer::rst::RestoreParams v;
  csyncer::Refusal refusal;
};
struct CacheParams {
  syncer::chdrd::CacheParams v;
};
struct ReadParams {
  syncer::rd::ReadParams v;
  csyncer::Refusal refusal;
};
struct ExpungeParams {
  syncer::expunge::ExpungeParams v;
  csyncer::Refusal refusal;
};
// A target of an unknown store type rejects the record with its own error.
struct NetworkCheckParams {
  syncer::network_check::NetworkCheckParams v;
  csyncer::Refusal refusal;
  std::optional<syncer::error::Error> rejected;
};
