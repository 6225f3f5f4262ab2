#include "halvo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "path_selection.h"
#include "paths.h"
#include "timed_regex.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

constexpr auto kGlobalRegexTimeout = 10s;
constexpr auto kExtensionTimeout = 2s;

using Expressions = std::vector<std::unique_ptr<TimedRegex>>;

std::string PrintList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

std::string PrintValue(const std::vector<std::string>& v) { return PrintList(v); }
std::string PrintValue(bool v) { return v ? "true" : "false"; }
std::string PrintValue(const kit::Bytes& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(v.bytes()[i]);
  }
  return out + "]";
}

// The rule with its field names, as "{IncludeTypes:[*.txt] ... AccessTierPolicy:[]}".
std::string PrintRule(const types::ContentRule& rule) {
  std::string out = "{";
  kit::ForEachField<types::ContentRule>([&](const auto& field) {
    if (out.size() > 1) out += ' ';
    out += field.name;
    out += ':';
    out += PrintValue(rule.*(field.member));
  });
  return out + "}";
}

std::vector<std::string> PrepareAll(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(PrepareText(t));
  return out;
}

bool ContainsAny(const std::string& prepared, const std::vector<std::string>& rules) {
  for (const auto& r : rules) {
    if (prepared.find(r) != std::string::npos) return true;
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

kit::Error BuildExtensions(const std::vector<std::string>& typeTexts, Expressions* out) {
  for (const auto& type : typeTexts) {
    std::string error;
    auto re = TimedRegex::Compile(ExtensionExpression(type), kExtensionTimeout, &error);
    if (re == nullptr) return kit::New(error);
    out->push_back(std::move(re));
  }
  return nullptr;
}

class refFilter final : public filter::Filter {
 public:
  refFilter(std::shared_ptr<::logger::Logger> log, std::string source)
      : logger(std::move(log)), fsetSourcePath(std::move(source)) {}

  kit::Error Build(const std::vector<std::string>& networkPaths, const types::ContentRule& rule);

  bool CheckIncludeFolder(std::string_view path) const override {
    return includeFoldersExp.empty() || ContainsAny(PrepareText(path), includeFoldersExp);
  }
  bool IsPathAllowed(std::string_view path, types::ObjType type,
                     const types::ActiveAttr& attrs) const override;
  bool IsPathStringAllowed(std::string_view path) const override {
    return PathOnlyAllowed(path, types::ObjType::Unknown);
  }

 private:
  bool PathOnlyAllowed(std::string_view p, types::ObjType type) const;
  bool NetworkPathAllowed(const std::string& full, types::ObjType type) const;
  // The first expression of list that matches text, or null; time-outs count as no match.
  const TimedRegex* FirstMatch(const Expressions& list, const std::string& text) const;
  void Refused(const char* message, std::string_view shown) const {
    logger->Debug({"message", message, "path", shown});
  }

  Expressions includeExtTypesExp;
  Expressions excludeExtTypesExp;
  Expressions globalExcludeTypesExp;
  std::vector<std::string> includeFoldersExp;
  std::vector<std::string> excludeFoldersExp;
  std::vector<std::string> globalExcludeFoldersExp;
  std::vector<std::string> onlineMailExcludesExp;
  Expressions globalRegsExp;
  std::unique_ptr<refPathFilter> pathSelectionFilter;
  std::shared_ptr<::logger::Logger> logger;
  std::string fsetSourcePath;
  std::unordered_set<std::string> excludeNetworkPathMap;
  std::unordered_set<std::string> mimeTypes;
  bool relativePathExclusion = false;
  // Every folder, path and selection comparison is case-sensitive on this platform.
};

kit::Error refFilter::Build(const std::vector<std::string>& networkPaths,
                            const types::ContentRule& rule) {
  excludeFoldersExp = PrepareAll(rule.ExcludeFolders);
  globalExcludeFoldersExp = PrepareAll(rule.GlobalExcludeFolders);
  onlineMailExcludesExp = PrepareAll(rule.OnlineMailExcludes);

  for (const auto& expr : rule.GlobalRegex) {
    std::string error;
    auto re = TimedRegex::Compile(expr, kGlobalRegexTimeout, &error);
    if (re == nullptr) {
      logger->Error({"message", "Invalid regular expression configured", "globalRegex", expr,
                     "Error", ::logger::Value::ErrorText(error)});
      continue;
    }
    globalRegsExp.push_back(std::move(re));
  }

  includeFoldersExp = PrepareAll(rule.IncludeFolders);

  if (auto err = BuildExtensions(rule.GlobalExcludeTypes, &globalExcludeTypesExp)) {
    return kit::Wrap(err, "error building global exclude ext types filter");
  }
  if (auto err = BuildExtensions(rule.ExcludeTypes, &excludeExtTypesExp)) {
    return kit::Wrap(err, "error building exclude ext types filter");
  }
  if (auto err = BuildExtensions(rule.IncludeTypes, &includeExtTypesExp)) {
    return kit::Wrap(err, "error building include ext types filter");
  }

  std::string treeError;
  pathSelectionFilter = refPathFilter::Build(rule.PathSelection, &treeError);
  if (pathSelectionFilter == nullptr) {
    return kit::Wrap(kit::New(treeError), "error building path selection filter");
  }

  const std::string source = CleanPath(fsetSourcePath);
  for (const auto& raw : networkPaths) {
    if (raw.empty()) continue;
    std::string p = CleanPath(raw);
    if (p.front() != '/') {
      return kit::Wrap(kit::New("network path '" + p + "' is not absolute path"),
                       "error building network path exclusion filter");
    }
    if (p == source) {
      return kit::Wrap(kit::New("network path '" + p + "' is fset source path"),
                       "error building network path exclusion filter");
    }
    excludeNetworkPathMap.insert(std::move(p));
  }

  for (const auto& m : rule.MimeTypes) {
    if (!m.empty()) mimeTypes.insert(m);
  }
  relativePathExclusion = rule.RelativePathExclusion;
  return nullptr;
}

const TimedRegex* refFilter::FirstMatch(const Expressions& list, const std::string& text) const {
  const MatchSubject subject(text);
  for (const auto& re : list) {
    MatchResult r = re->Match(subject);
    if (r.Matched()) return re.get();
    if (r.status == MatchStatus::kTimeout) {
      logger->Debug({"message", "Timeout err while matching regex", "Error",
                     ::logger::Value::ErrorText(r.error), "Regex", re->Pattern(), "Path", text});
    } else if (r.status == MatchStatus::kError) {
      logger->Debug({"message", "Error while matching regex", "Error",
                     ::logger::Value::ErrorText(r.error), "Regex", re->Pattern(), "Path", text});
    }
  }
  return nullptr;
}

bool refFilter::PathOnlyAllowed(std::string_view p, types::ObjType type) const {
  if (p.empty() || p == "." || p == "/") return true;

  const std::string full = JoinPath(fsetSourcePath, p);

  if (!pathSelectionFilter->IsSelected(p)) {
    Refused("Following path got filtered against path selection filter", p);
    return false;
  }

  const std::string matchPath = relativePathExclusion ? std::string(p) : full;
  if (!globalRegsExp.empty() && FirstMatch(globalRegsExp, matchPath) != nullptr) {
    Refused("Following path got filtered against global regex", matchPath);
    return false;
  }
  if (!globalExcludeFoldersExp.empty() &&
      ContainsAny(PrepareText(matchPath), globalExcludeFoldersExp)) {
    Refused("Following path got filtered against global folder exclude", matchPath);
    return false;
  }
  if (!onlineMailExcludesExp.empty() && ContainsAny(PrepareText(full), onlineMailExcludesExp)) {
    Refused("Following path got filtered against online mail exclude", full);
    return false;
  }
  if (!excludeFoldersExp.empty() && ContainsAny(PrepareText(p), excludeFoldersExp)) {
    Refused("Following path got filtered against folder exclude", p);
    return false;
  }
  if (!NetworkPathAllowed(full, type)) {
    Refused("Following path got filtered against network path exclude", full);
    return false;
  }
  return true;
}

bool refFilter::NetworkPathAllowed(const std::string& full, types::ObjType type) const {
  if (excludeNetworkPathMap.empty()) return true;

  std::string path = full;
  if (type == types::ObjType::SoftLinkFile || type == types::ObjType::SoftLinkFolder) {
    // Only links are resolved, and only to learn where they lead; nothing is opened.
    char* resolved = ::realpath(full.c_str(), nullptr);
    if (resolved == nullptr) {
      const int err = errno;
      const std::string text = std::strerror(err);
      if (err == EACCES || err == EPERM) {
        logger->Error({"message", "Access denied error for symlink with getting resolved path",
                       "path", full, "Error", ::logger::Value::ErrorText(text)});
        return false;
      }
      logger->Error({"message", "Failed to get resolved path", "path", full, "Error",
                     ::logger::Value::ErrorText(text)});
      return true;
    }
    path = resolved;
    std::free(resolved);
  }

  for (;;) {
    if (excludeNetworkPathMap.count(path) != 0) return false;
    if (path == "/" || path == "." || path.empty()) return true;
    path = DirPath(path);
  }
}

bool refFilter::IsPathAllowed(std::string_view p, types::ObjType type,
                              const types::ActiveAttr& attrs) const {
  if (!PathOnlyAllowed(p, type)) return false;

  if (type != types::ObjType::Folder) {
    const auto slash = p.rfind('/');
    if (!includeFoldersExp.empty()) {
      std::string_view parent = slash == std::string_view::npos ? "" : p.substr(0, slash + 1);
      if (!ContainsAny(PrepareText(parent), includeFoldersExp)) {
        Refused("Following path got filtered against folder include folders", p);
        return false;
      }
    }
    const std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
    if (!globalExcludeTypesExp.empty() && FirstMatch(globalExcludeTypesExp, name) != nullptr) {
      Refused("Following path got filtered against globally excluded ext", p);
      return false;
    }
    if (!mimeTypes.empty()) {
      if (mimeTypes.count(attrs.MIMEType) == 0) {
        logger->Debug({"message", "Following path got filtered against include MIME types", "path",
                       p, "MIME", attrs.MIMEType});
        return false;
      }
    } else {
      const bool included =
          includeExtTypesExp.empty() || FirstMatch(includeExtTypesExp, name) != nullptr;
      if (!included || (!excludeExtTypesExp.empty() &&
                        FirstMatch(excludeExtTypesExp, name) != nullptr)) {
        Refused("Following extension got filtered", p);
        return false;
      }
    }
  }

  if (attrs.OneDriveOnDemand) {
    logger->Debug({"message", "Following path got filtered against OneDrive On-Demand check",
                   "objectType", types::String(type), "path", p});
    return false;
  }
  return true;
}

}  // namespace

std::string ExtensionExpression(std::string_view type) {
  std::string escaped;
  for (char c : TrimBlanks(type)) {
    if (c == '.') {
      escaped += "\\.";
    } else if (c == '*') {
      escaped += ".*";
    } else {
      escaped += c;
    }
  }
  return "(?i)(^" + escaped + "$)";
}

kit::Result<std::unique_ptr<filter::Filter>> NewFilter(
    std::shared_ptr<logger::Logger> log, const std::string& fsetSourcePath,
    const std::vector<std::string>& networkPathsToExclude, const types::ContentRule& rule) {
  if (log == nullptr) return kit::New("logger cannot be nil");
  log->Info({"message", "NewFilter", "rule", PrintRule(rule), "fsetSourcePath", fsetSourcePath,
             "networkPathsToExclude", networkPathsToExclude});

  if (!rule.NetworkPathExclusion && !networkPathsToExclude.empty()) {
    return kit::New(
        "non empty network paths to exclude provided when exclusion is false in content rule");
  }
  if (!rule.MimeTypes.empty() && (!rule.IncludeTypes.empty() || !rule.ExcludeTypes.empty())) {
    return kit::New(
        "includeTypes/excludeTypes and mimeTypes can't be applied together, expecting either "
        "IncludeTypes/ExcludeTypes or MimeTypes");
  }

  auto f = std::make_unique<refFilter>(std::move(log), fsetSourcePath);
  if (auto err = f->Build(networkPathsToExclude, rule)) return err;
  return std::unique_ptr<filter::Filter>(std::move(f));
}

}  // namespace halvo
