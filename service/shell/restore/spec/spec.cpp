#include "restore/spec/spec.h"

#include <filesystem>
#include <string_view>

#include "svcerror/validator.h"

namespace brackwell::restore::spec {

const kit::Error ErrAllInvalidRestorePathString = kit::New("no valid restore paths found");

dataio::WriteConfig EstimationWriteIOConfig() {
  dataio::WriteConfig c;
  c.FileRestoreOption = 0;
  c.RestorePaths = {"/"};
  return c;
}

RestoreRequest ToRestoreRequest(DummyRestoreRequest wire, models::SessionInfo session,
                                proxyutil::ProxyParams proxies) {
  RestoreRequest r;
  r.SessionInfo = std::move(session);
  r.LogDirectory = std::move(wire.LogDirectory);
  r.RestoreParams = std::move(wire.RestoreParams);
  r.RestoreParams.ProxyParams = std::move(proxies);
  r.JobID = wire.JobID;
  r.TroubleshootParams = std::move(wire.TroubleshootParams);
  return r;
}

namespace {

bool oneFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool absoluteFolder(const std::string& p) { return !p.empty() && p[0] == '/' && p.find('\0') == std::string::npos; }

// A path the restore maps onto the disk: it must not climb out of where it
// is placed.
bool safeSnapshotPath(const std::string& p) {
  if (p.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (std::string_view(p).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\0' ? std::string("\\x00") : std::string(1, c);
  return out + "'";
}

void logLocationRules(const RestoreRequest& r, std::vector<std::string>& msgs) {
  const auto& p = r.RestoreParams;
  if (r.LogDirectory.empty()) {
    msgs.push_back("LogDirectory: field is mandatory");
  } else if (!absoluteFolder(r.LogDirectory)) {
    msgs.push_back("LogDirectory: must be an absolute path");
  }
  if (!oneFileName(p.LogFileName)) msgs.push_back("LogFileName: must be one file name, not " + quoted(p.LogFileName));
  if (!absoluteFolder(p.LogFilePath)) msgs.push_back("LogFilePath: must be an absolute path");
  if (!oneFileName(p.MissedLogFileName)) {
    msgs.push_back("MissedLogFileName: must be one file name, not " + quoted(p.MissedLogFileName));
  }
  if (!p.LumarcLogFileNamePrefix.empty() && !oneFileName(p.LumarcLogFileNamePrefix)) {
    msgs.push_back("LumarcLogFileNamePrefix: must be one file name, not " + quoted(p.LumarcLogFileNamePrefix));
  }
}

kit::Error joined(const std::vector<std::string>& msgs) {
  if (msgs.empty()) return nullptr;
  std::string text;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i) text += "; ";
    text += msgs[i];
  }
  return kit::New(text);
}

}  // namespace

kit::Error ValidateJobLogLocation(const RestoreRequest& r) {
  std::vector<std::string> msgs;
  logLocationRules(r, msgs);
  return joined(msgs);
}

kit::Error ValidateRestoreRequest(const RestoreRequest& r) {
  std::vector<std::string> msgs;
  if (kit::Error e = validator::ValidateSessionInfo(r.SessionInfo)) msgs.push_back(e.Text());
  logLocationRules(r, msgs);
  const auto& p = r.RestoreParams;
  if (p.SnapshotID.empty()) msgs.push_back("SnapshotID: field is mandatory");
  if (p.RestorePathOptions.empty()) msgs.push_back("RestorePathOptions: at least one entry is required");
  if (p.BaseDirMap.empty()) msgs.push_back("BaseDirMap: at least one entry is required");
  for (const auto& o : p.RestorePathOptions) {
    if (o.RestorePath.empty() || !safeSnapshotPath(o.RestorePath)) {
      msgs.push_back("RestorePath: invalid path " + quoted(o.RestorePath));
    }
  }
  for (const auto& [prefix, base] : p.BaseDirMap) {
    if (!safeSnapshotPath(prefix)) msgs.push_back("BaseDirMap: invalid prefix " + quoted(prefix));
    if (!absoluteFolder(base) || !safeSnapshotPath(base)) {
      msgs.push_back("BaseDirMap: base directory of " + quoted(prefix) + " must be an absolute path");
    }
  }
  return joined(msgs);
}

}  // namespace brackwell::restore::spec
