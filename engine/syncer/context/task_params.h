#pragma once
// The parameters of one operation: a backup, a read, an expunge or a network check.

#include <string_view>
#include <variant>

#include "syncer/bkp/params.h"
#include "syncer/expunge/expunge.h"
#include "syncer/network_check/network_check.h"
#include "syncer/rd/params.h"

namespace syncer::context {

struct TaskParams {
  enum class Kind { Backup, Read, Expunge, NetworkCheck };
  std::variant<bkp::BackupParams, rd::ReadParams, expunge::ExpungeParams, network_check::NetworkCheckParams> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // "backup", "read", "expunge", "network_check"
  std::string_view kind_name() const;
  std::string debug() const;

  const std::string& host() const;
  const Proxy& proxy() const;
  bool ssl_insecure() const;
  bool kw_ssl_insecure() const;
  uint64_t connect_timeout() const;
  uint64_t meta_timeout() const;
  uint64_t data_timeout() const;
  uint64_t cpu_threads() const;  // network check: 1
  uint64_t bw_limit() const;     // network check: 0
  uint8_t codec() const;         // network check: 0
};

}  // namespace syncer::context
