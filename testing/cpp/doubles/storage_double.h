// Starts the local storage-service double (testing/storage-double) for a C++ test
// and talks to its control endpoint with libcurl.
//
//   doubles::StorageDouble d(state_dir);          // node main.js --state-dir state_dir
//   auto s = d.Control("POST", "/sessions", R"({"type":1,"storageId":7,"csetId":12})");
//   ... engine against d.ServiceHost() trusting d.CaFile() ...
//   EXPECT_EQ(d.Control("GET", "/violations").body, "[]");
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace doubles {

struct HttpResult {
  long status = 0;
  std::string body;
};

class StorageDouble {
 public:
  explicit StorageDouble(const std::string& state_dir, int workers = 0, std::vector<std::string> extra = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"node", VELMAR_STORAGE_DOUBLE_MAIN, "--state-dir", state_dir, "--workers", std::to_string(workers)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start node");
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("storage double did not start");
    info_ = nlohmann::json::parse(line);
  }
  ~StorageDouble() { Stop(); }
  StorageDouble(const StorageDouble&) = delete;
  StorageDouble& operator=(const StorageDouble&) = delete;

  // Closing its input ends the double; returns its exit status.
  int Stop() {
    if (pid_ <= 0) return exit_;
    ::close(stdin_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return exit_;
  }

  std::string CaFile() const { return info_["ca"]; }
  int ServicePort() const { return info_["service"]; }
  int StorePort() const { return info_["store"]; }
  int CachePort() const { return info_["cache"]; }
  int ControlPort() const { return info_["control"]; }
  std::string ServiceHost() const { return "127.0.0.1:" + std::to_string(ServicePort()); }

  HttpResult Control(const std::string& method, const std::string& path, const std::string& json_body = "") const {
    return Request(method, "http://127.0.0.1:" + std::to_string(ControlPort()) + path, {"Content-Type: application/json"}, json_body);
  }

  // One request with libcurl; TLS URLs trust the double's CA only.
  HttpResult Request(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                     const std::string& body, bool h2 = false) const {
    HttpResult r;
    CURL* c = curl_easy_init();
    curl_slist* hl = nullptr;
    for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(c, CURLOPT_CAINFO, CaFile().c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hl);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
    return r;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int exit_ = -1;
  nlohmann::json info_;
};

}  // namespace doubles
