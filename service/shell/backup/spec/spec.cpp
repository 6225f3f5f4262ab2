#include "backup/spec/spec.h"

namespace brackwell::backup::spec {

const kit::Error ErrNoActiveBackup = kit::New("no active backup job running");

BackupRequest ToBackupRequest(DummyBackupRequest wire, models::SessionInfo session, proxyutil::ProxyParams proxies) {
  BackupRequest r;
  r.BackupParams = std::move(wire.BackupParams);
  r.BackupParams.ProxyParams = std::move(proxies);
  r.SessionInfo = std::move(session);
  r.JobId = wire.JobId;
  r.JobType = std::move(wire.JobType);
  r.Fsets = std::move(wire.Fsets);
  r.LogDirectory = std::move(wire.LogDirectory);
  r.MimeConfig = std::move(wire.MimeConfig);
  r.UserInformation = std::move(wire.UserInformation);
  r.TroubleshootParams = std::move(wire.TroubleshootParams);
  return r;
}

types::Fset ToTypesFset(const Fset& f, NetworkPathExclusion exclusion) {
  types::Fset out;
  out.Name = f.Name;
  out.SourcePath = f.SourcePath;
  out.IOPath = f.SourcePath;
  out.DestPath = "/" + f.DestPath;
  out.WorkloadCustomAttrs = kit::Bytes(f.CustomFsetAttrs);
  out.IsIgnorable = f.IsIgnorable;
  out.Type = f.FsetType;

  const Filter& in = f.BackupFilter;
  types::ContentRule& rule = out.BackupContents;
  rule.IncludeTypes = in.IncludeTypes;
  rule.ExcludeTypes = in.ExcludeTypes;
  rule.IncludeFolders = in.IncludeFolders;
  rule.ExcludeFolders = in.ExcludeFolders;
  rule.GlobalExcludeTypes = in.GlobalExcludeTypes;
  rule.GlobalExcludeFolders = in.GlobalExcludeFolders;
  rule.GlobalRegex = in.GlobalRegex;
  rule.OnlineMailExcludes = in.OnlineMailExcludes;
  rule.PathSelection = in.PathSelection;
  rule.MimeTypes = in.MimeTypes;
  rule.AdcBaud = in.AdcBaud;
  rule.RelativePathExclusion = in.RelativePathExclusion;
  rule.DataAccessAllowed = in.MacDataAccess;
  rule.NetworkPathExclusion = exclusion == ExcludeInFilter;
  return out;
}

}  // namespace brackwell::backup::spec
