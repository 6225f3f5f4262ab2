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

kit::Result<ResolvedConfig> LoadDefaultConfig() {
  ResolvedConfig rc;
  const std::string profile = Env("AWS_PROFILE").empty() ? "default" : Env("AWS_PROFILE");
  const std::string home = Env("HOME");
  const std::string credFile =
      !Env("AWS_SHARED_CREDENTIALS_FILE").empty() ? Env("AWS_SHARED_CREDENTIALS_FILE") : home + "/.aws/credentials";
  const std::string confFile = !Env("AWS_CONFIG_FILE").empty() ? Env("AWS_CONFIG_FILE") : home + "/.aws/config";
  auto conf = ReadINI(confFile);
  auto& confSection = conf[profile == "default" ? "default" : "profile " + profile];

  rc.Region = !Env("AWS_REGION").empty() ? Env("AWS_REGION") : Env("AWS_DEFAULT_REGION");
  if (rc.Region.empty()) rc.Region = confSection["region"];
  rc.Endpoint = !Env("AWS_ENDPOINT_URL_S3").empty() ? Env("AWS_ENDPOINT_URL_S3") : Env("AWS_ENDPOINT_URL");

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
