#include "lumarc-sys/params.h"

namespace lumarc_sys {

namespace {

// Session-level texts: a refusal ends the job.
kit::Result<CText> sessionText(std::string_view s, std::string_view what) { return CText::Make(s, what, true); }

struct ProxyTexts {
  CText type, addr, user, pwd;
};

kit::Result<ProxyTexts> proxyTexts(const ProxyValues& p) {
  ProxyTexts t;
  auto type = sessionText(p.Type, "proxy type");
  if (!type.ok()) return type.error();
  auto addr = sessionText(p.Address, "proxy address");
  if (!addr.ok()) return addr.error();
  auto user = sessionText(p.Username, "proxy user name");
  if (!user.ok()) return user.error();
  auto pwd = sessionText(p.Password, "proxy password");
  if (!pwd.ok()) return pwd.error();
  t.type = std::move(*type);
  t.addr = std::move(*addr);
  t.user = std::move(*user);
  t.pwd = std::move(*pwd);
  return t;
}

kit::Result<std::pair<Vec_String*, Vec_String*>> filterLists(const NWFilterValues& f) {
  // Both lists' texts are checked before either list is made.
  for (const auto* l : {&f.Blocklist, &f.Allowlist})
    for (const auto& s : *l)
      if (auto t = CText::Make(s, "network interface name", true); !t.ok()) return t.error();
  auto block = NewStrVec(f.Blocklist);
  auto allow = NewStrVec(f.Allowlist);
  return std::make_pair(*block, *allow);
}

kit::Result<ProxyAuthHandler> handler(::ProxyAuthHandler* h) {
  if (h == nullptr) return GetParamError("Error creating new ProxyAuthHandler", kClientErrcode);
  return ProxyAuthHandler(h);
}

}  // namespace

kit::Result<Session> NewSession(std::string_view sessionID, std::string_view refreshToken) {
  auto id = sessionText(sessionID, "session id");
  if (!id.ok()) return id.error();
  auto tok = sessionText(refreshToken, "refresh token");
  if (!tok.ok()) return tok.error();
  ::Session* s = new_session(id->get(), tok->get());
  if (s == nullptr) return GetParamError("Error creating new session", kClientErrcode);
  return Session(s);
}

// ---------------------------------------------------------------------------

BackupParams::~BackupParams() {
  if (p_ != nullptr) free_backup_params(release());
}

void BackupParams::MetaRetryInfo(const RetryValues& r) const {
  set_meta_retry_info(p_, r.InitInterval, r.MaxInterval, r.Exponent, r.Duration, r.Jitter);
}
void BackupParams::DataRetryInfo(const RetryValues& r) const {
  set_data_retry_info(p_, r.InitInterval, r.MaxInterval, r.Exponent, r.Duration, r.Jitter);
}

kit::Error BackupParams::SetNWFilterParams(const NWFilterValues& f) const {
  auto l = filterLists(f);
  if (!l.ok()) return l.error();
  set_nwfilter_params(p_, l->first, l->second, f.UnlistedIsAllowed, f.SSIDDetectionTimeout);
  return nullptr;
}

kit::Error BackupParams::SetProxy(const ProxyValues& p) const {
  auto t = proxyTexts(p);
  if (!t.ok()) return t.error();
  add_backup_proxy(p_, t->type.get(), t->addr.get(), t->user.get(), t->pwd.get(), p.ShouldAuth);
  return nullptr;
}

kit::Result<ProxyAuthHandler> BackupParams::SetTokenAuthProxy() const {
  return handler(set_token_auth_supported_bkp(p_));
}

kit::Result<BackupParams> NewBackupParams(std::string_view host, uint32_t storageID, uint32_t csetID,
                                          const SessionValues& sv, std::string_view tenantID, uint64_t jobID,
                                          std::string_view workload) {
  auto h = sessionText(host, "host");
  auto t = sessionText(tenantID, "tenant id");
  auto w = sessionText(workload, "workload type");
  for (const auto* r : {&h, &t, &w})
    if (!r->ok()) return r->error();
  auto session = NewSession(sv.SessionID, sv.RefreshToken);
  if (!session.ok()) return session.error();
  ::BackupParams* p = new_backup_params(h->get(), storageID, csetID, session->Take(), t->get(), jobID, w->get());
  if (p == nullptr) return GetParamError("Error creating new BackupParams", kClientErrcode);
  return BackupParams(p);
}

// ---------------------------------------------------------------------------

ReadParams::~ReadParams() {
  if (p_ != nullptr) free_read_params(release());
}

void ReadParams::MetaRetryInfo(const RetryValues& r) const {
  set_restore_meta_retry_info(p_, r.InitInterval, r.MaxInterval, r.Exponent, r.Duration, r.Jitter);
}
void ReadParams::DataRetryInfo(const RetryValues& r) const {
  set_restore_data_retry_info(p_, r.InitInterval, r.MaxInterval, r.Exponent, r.Duration, r.Jitter);
}

kit::Error ReadParams::SetProxy(const ProxyValues& p) const {
  auto t = proxyTexts(p);
  if (!t.ok()) return t.error();
  add_restore_proxy(p_, t->type.get(), t->addr.get(), t->user.get(), t->pwd.get(), p.ShouldAuth);
  return nullptr;
}

kit::Result<ProxyAuthHandler> ReadParams::SetTokenAuthProxy() const {
  return handler(set_token_auth_supported_rd(p_));
}

kit::Result<ReadParams> NewReadParams(std::string_view host, uint32_t storageID, uint32_t csetID,
                                      const SessionValues& sv, std::string_view snapshotID, std::string_view tenantID,
                                      uint64_t jobID, std::string_view workload) {
  auto h = sessionText(host, "host");
  auto s = sessionText(snapshotID, "snapshot id");
  auto t = sessionText(tenantID, "tenant id");
  auto w = sessionText(workload, "workload type");
  for (const auto* r : {&h, &s, &t, &w})
    if (!r->ok()) return r->error();
  auto session = NewSession(sv.SessionID, sv.RefreshToken);
  if (!session.ok()) return session.error();
  ::ReadParams* p =
      new_read_params(h->get(), storageID, csetID, s->get(), session->Take(), t->get(), jobID, w->get());
  if (p == nullptr) return GetParamError("Error creating new ReadParams", kClientErrcode);
  return ReadParams(p);
}

// ---------------------------------------------------------------------------

kit::Error RestoreParams::SetDiffBaseSnapshotID(std::string_view id) const {
  auto t = sessionText(id, "base snapshot id");
  if (!t.ok()) return t.error();
  set_diff_base_snapshot_id(p_, t->get());
  return nullptr;
}

kit::Error RestoreParams::SetIncludeContainers(const std::vector<std::string>& names) const {
  auto v = NewPathBufVec(names);
  if (!v.ok()) return v.error();
  set_restore_include_containers(p_, *v);
  return nullptr;
}

kit::Result<RestoreParams> NewRestoreParams(std::string_view checkpointPath, uint64_t checkpointInterval) {
  auto p = CText::Make(checkpointPath, "checkpoint path", true);
  if (!p.ok()) return p.error();
  ::RestoreParams* r = new_restore_params(p->get(), checkpointInterval);
  if (r == nullptr) return GetParamError("Error creating new RestoreParams", kClientErrcode);
  return RestoreParams(r);
}

kit::Result<CacheParams> NewCacheParams(uint64_t metaAheadCount, uint64_t cacheEntries, uint64_t readAheadCount) {
  ::CacheParams* c = new_cache_params(metaAheadCount, cacheEntries, readAheadCount);
  if (c == nullptr) return GetParamError("Error creating new CacheParams", kClientErrcode);
  return CacheParams(c);
}

// ---------------------------------------------------------------------------

NetworkCheckParams::~NetworkCheckParams() {
  if (p_ != nullptr) free_network_check_params(release());
}

void NetworkCheckParams::RetryInfo(const RetryValues& r) const {
  network_check_set_retry_info(p_, r.InitInterval, r.MaxInterval, r.Exponent, r.Duration, r.Jitter);
}

kit::Error NetworkCheckParams::SetProxy(const ProxyValues& p) const {
  auto t = proxyTexts(p);
  if (!t.ok()) return t.error();
  network_check_add_proxy(p_, t->type.get(), t->addr.get(), t->user.get(), t->pwd.get(), p.ShouldAuth);
  return nullptr;
}

kit::Result<ProxyAuthHandler> NetworkCheckParams::SetTokenAuthProxy() const {
  return handler(network_check_set_token_auth_supported(p_));
}

kit::Error NetworkCheckParams::SetNWFilterParams(const NWFilterValues& f) const {
  auto l = filterLists(f);
  if (!l.ok()) return l.error();
  network_check_set_nwfilter_params(p_, l->first, l->second, f.UnlistedIsAllowed, f.SSIDDetectionTimeout);
  return nullptr;
}

kit::Error NetworkCheckParams::AddTargetStoreURL(std::string_view url, std::string_view storeType) const {
  auto u = sessionText(url, "target store address");
  if (!u.ok()) return u.error();
  auto t = sessionText(storeType, "target store type");
  if (!t.ok()) return t.error();
  network_check_add_target_store_url(p_, u->get(), t->get());
  return nullptr;
}

kit::Result<NetworkCheckParams> NewNetworkCheckParams(std::string_view host, uint64_t jobID) {
  auto h = sessionText(host, "host");
  if (!h.ok()) return h.error();
  return NetworkCheckParams(new_network_check_params(h->get(), jobID));
}

// ---------------------------------------------------------------------------

kit::Error NewBackup(uint64_t reqid, const Dispatcher& d, const BackupParams& params) {
  return FromErrcode(new_backup(reqid, d.get(), params.get()));
}

kit::Error NewRead(uint64_t reqid, const Dispatcher& d, const ReadParams& params) {
  return FromErrcode(new_read(reqid, d.get(), params.get()));
}

kit::Error NewNetworkCheck(uint64_t reqid, const Dispatcher& d, const NetworkCheckParams& params) {
  return FromErrcode(new_network_check(reqid, d.get(), params.get()));
}

// ---------------------------------------------------------------------------

kit::Result<::HCacheType*> GetSqliteHCache(std::string_view rootDir) {
  auto d = CText::Make(rootDir, "hash-cache root directory", true);
  if (!d.ok()) return d.error();
  return get_sqlitehcache(d->get());
}

kit::Result<::HCacheType*> GetCloudSQLiteHC(std::string_view workDir) {
  auto d = CText::Make(workDir, "hash-cache work directory", true);
  if (!d.ok()) return d.error();
  return get_cloud_sqlite_hc(d->get());
}

::HCacheType* GetNoHCache() { return get_nohcache(); }

}  // namespace lumarc_sys
