#include "awsdl/credentials.h"

#include <cstdlib>
#include <fstream>
#include <map>

namespace awsdl {
namespace {

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

std::string Trim(std::string s) {
  auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  auto b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// section -> key -> value of an INI file; nothing when it cannot be read.
std::map<std::string, std::map<std::string, std::string>> ReadINI(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> out;
  std::ifstream in(path);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[section][Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return out;
}

}  // namespace

std::string Redacted(const Credentials& c) {
  return "{AccessKeyID: " + c.AccessKeyID + ", SecretAccessKey: <Secret>" +
         (c.SessionToken.empty() ? "" : ", SessionToken: <Secret>") + "}";
}

namespace {

std::string Profile() { return Env("AWS_PROFILE").empty() ? "default" : Env("AWS_PROFILE"); }

std::map<std::string, std::string> ConfigSection(const std::string& profile) {
  const std::string confFile =
      !Env("AWS_CONFIG_FILE").empty() ? Env("AWS_CONFIG_FILE") : Env("HOME") + "/.aws/config";
  return ReadINI(confFile)[profile == "default" ? "default" : "profile " + profile];
}

ClientSettings Settings(std::map<std::string, std::string>& confSection) {
  ClientSettings cs;
  cs.Region = !Env("AWS_REGION").empty() ? Env("AWS_REGION") : Env("AWS_DEFAULT_REGION");
  if (cs.Region.empty()) cs.Region = confSection["region"];
  cs.Endpoint = !Env("AWS_ENDPOINT_URL_S3").empty() ? Env("AWS_ENDPOINT_URL_S3") : Env("AWS_ENDPOINT_URL");
  return cs;
}

}  // namespace

ClientSettings LoadClientSettings() {
  auto confSection = ConfigSection(Profile());
  return Settings(confSection);
}

kit::Result<ResolvedConfig> LoadDefaultConfig() {
  ResolvedConfig rc;
  const std::string profile = Profile();
  const std::string credFile = !Env("AWS_SHARED_CREDENTIALS_FILE").empty() ? Env("AWS_SHARED_CREDENTIALS_FILE")
                                                                           : Env("HOME") + "/.aws/credentials";
  auto confSection = ConfigSection(profile);
  ClientSettings cs = Settings(confSection);
  rc.Region = cs.Region;
  rc.Endpoint = cs.Endpoint;

  if (!Env("AWS_ACCESS_KEY_ID").empty() && !Env("AWS_SECRET_ACCESS_KEY").empty()) {
    rc.Creds = {Env("AWS_ACCESS_KEY_ID"), Env("AWS_SECRET_ACCESS_KEY"), Env("AWS_SESSION_TOKEN")};
    rc.Source = "environment";
    return rc;
  }
  auto creds = ReadINI(credFile);
  auto it = creds.find(profile);
  if (it != creds.end() && !it->second["aws_access_key_id"].empty()) {
    rc.Creds = {it->second["aws_access_key_id"], it->second["aws_secret_access_key"],
                it->second["aws_session_token"]};
    rc.Source = "shared files";
    if (!rc.Creds.Valid()) return kit::New("shared credentials of profile " + profile + " lack a secret key");
    return rc;
  }
  if (!confSection["aws_access_key_id"].empty()) {
    rc.Creds = {confSection["aws_access_key_id"], confSection["aws_secret_access_key"],
                confSection["aws_session_token"]};
    rc.Source = "shared files";
    if (!rc.Creds.Valid()) return kit::New("config of profile " + profile + " lacks a secret key");
    return rc;
  }
  return kit::New("no AWS credentials in the environment or the shared files");
}

}  // namespace awsdl

#include <algorithm>
#include <ctime>

#include "kit/clock.h"
#include "kit/json.h"

namespace awsdl {
namespace {

struct IMDSState {
  std::string endpoint;
  utils::HTTPOptions http;
  std::mutex mu;
  Credentials cached;
  kit::Time expires{};
  bool have = false;
};

kit::Result<std::string> IMDSCall(IMDSState& s, const std::string& method, const std::string& path,
                                  const utils::Headers& headers) {
  utils::HTTPRequest req;
  req.Method = method;
  req.URL = s.endpoint + path;
  req.Header = headers;
  utils::HTTPOptions o = s.http;
  o.MaxResponseBytes = 64 * 1024;
  auto r = utils::Perform(req, o);
  if (!r.ok()) return kit::Wrap(r.error(), "instance metadata " + path);
  if (r->StatusCode != 200) {
    return kit::New("instance metadata " + path + ": status " + std::to_string(r->StatusCode));
  }
  return std::move(r->Body);
}

// "2026-12-16T10:00:00Z".
kit::Result<kit::Time> ParseExpiration(const std::string& t) {
  std::tm tm{};
  if (!::strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return kit::New("bad Expiration in instance metadata");
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

kit::Result<Credentials> Fetch(IMDSState& s) {
  auto token = IMDSCall(s, "PUT", "/latest/api/token", {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  if (!token.ok()) return token.error();
  const utils::Headers auth{{"X-aws-ec2-metadata-token", *token}};
  auto roles = IMDSCall(s, "GET", "/latest/meta-data/iam/security-credentials/", auth);
  if (!roles.ok()) return roles.error();
  std::string role = roles->substr(0, roles->find('\n'));
  if (role.empty() || role.find_first_of("/?#%") != std::string::npos) {
    return kit::New("instance metadata names no usable role");
  }
  auto doc = IMDSCall(s, "GET", "/latest/meta-data/iam/security-credentials/" + role, auth);
  if (!doc.ok()) return doc.error();
  kit::json::Value v;
  if (kit::Error e = kit::json::Unmarshal(*doc, v)) return kit::Wrap(e, "instance metadata credentials");
  if (!v.IsObject() || v["Code"].AsString() != "Success") return kit::New("instance metadata credentials not issued");
  Credentials c{v["AccessKeyId"].AsString(), v["SecretAccessKey"].AsString(), v["Token"].AsString()};
  if (!c.Valid()) return kit::New("instance metadata credentials incomplete");
  auto exp = ParseExpiration(v["Expiration"].AsString());
  if (!exp.ok()) return exp.error();
  s.cached = c;
  s.expires = *exp;
  s.have = true;
  return c;
}

}  // namespace

CredentialSource NewIMDSCredentials(std::string endpoint, utils::HTTPOptions http) {
  auto s = std::make_shared<IMDSState>();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  s->endpoint = std::move(endpoint);
  http.ConnectTimeout = std::min(http.ConnectTimeout, std::chrono::milliseconds(1000));
  http.RequestTimeout = std::min(http.RequestTimeout, std::chrono::milliseconds(5000));
  s->http = http;
  return [s]() -> kit::Result<Credentials> {
    std::lock_guard l(s->mu);
    if (s->have && kit::Now() + kRefreshBefore < s->expires) return s->cached;
    return Fetch(*s);
  };
}

CredentialSource DefaultCredentialChain() {
  auto cfg = LoadDefaultConfig();
  if (cfg.ok()) {
    Credentials c = cfg->Creds;
    return [c]() -> kit::Result<Credentials> { return c; };
  }
  const char* off = std::getenv("AWS_EC2_METADATA_DISABLED");
  if (off && std::string(off) == "true") {
    kit::Error err = cfg.error();
    return [err]() -> kit::Result<Credentials> { return err; };
  }
  const char* ep = std::getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  return NewIMDSCredentials(ep && *ep ? ep : kDefaultIMDSEndpoint);
}

}  // namespace awsdl
