// An object store over a local folder for tests of the cloud copy's users:
// each object key is a file below the folder. Every call can be reported to
// a hook (for order checks) and made to fail per operation.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "spec.h"  // spec::CloudStorageDL of the cloud copy

namespace svctest {

class DirStorage : public spec::CloudStorageDL {
 public:
  explicit DirStorage(std::string root) : root_(std::move(root)) { std::filesystem::create_directories(root_); }

  // Called with "Download", "UploadFile", "Delete"... and the key, before the work.
  void OnCall(std::function<void(const std::string& op, const std::string& key)> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }
  void Fail(const std::string& op, kit::Error err) {
    std::lock_guard l(mu_);
    faults_[op] = std::move(err);
  }
  std::string PathOf(const std::string& key) const { return root_ + "/" + key; }
  bool Has(const std::string& key) const { return std::filesystem::exists(PathOf(key)); }
  std::string Content(const std::string& key) const {
    std::ifstream in(PathOf(key), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int Count(const std::string& op) {
    std::lock_guard l(mu_);
    return counts_[op];
  }

  kit::Error CreateContainer() override { return enter("CreateContainer", ""); }
  kit::Error Delete(const std::string& key) override {
    if (kit::Error e = enter("Delete", key)) return e;
    if (!std::filesystem::remove(PathOf(key))) return kit::Wrap(notFound(), key);
    return nullptr;
  }
  kit::Error DeleteAll(const std::string& prefix) override {
    if (kit::Error e = enter("DeleteAll", prefix)) return e;
    std::filesystem::remove_all(PathOf(prefix));
    return nullptr;
  }
  kit::Error Download(const std::string& key, const std::string& dest) override {
    if (kit::Error e = enter("Download", key)) return e;
    if (!Has(key)) return kit::Wrap(notFound(), key);
    std::error_code ec;
    std::filesystem::copy_file(PathOf(key), dest, std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? kit::New("download " + key + ": " + ec.message()) : nullptr;
  }
  kit::Result<std::string> Get(const std::string& key) override {
    if (kit::Error e = enter("Get", key)) return e;
    if (!Has(key)) return kit::Wrap(notFound(), key);
    return Content(key);
  }
  spec::NetworkStats GetNetworkStats() override { return {}; }
  bool IsNotFoundError(const kit::Error& err) override { return kit::Is(err, notFound()); }
  kit::Result<std::vector<std::string>> List(const std::string& prefix) override {
    if (kit::Error e = enter("List", prefix)) return e;
    std::vector<std::string> out;
    if (!std::filesystem::exists(PathOf(prefix))) return out;
    for (const auto& f : std::filesystem::recursive_directory_iterator(PathOf(prefix))) {
      if (f.is_regular_file()) out.push_back(std::filesystem::relative(f.path(), root_).string());
    }
    return out;
  }
  kit::Error UploadContent(const std::string& key, const std::string& content) override {
    if (kit::Error e = enter("UploadContent", key)) return e;
    std::filesystem::create_directories(std::filesystem::path(PathOf(key)).parent_path());
    std::ofstream(PathOf(key), std::ios::binary) << content;
    return nullptr;
  }
  kit::Error UploadFile(const std::string& src, const std::string& key) override {
    if (kit::Error e = enter("UploadFile", key)) return e;
    std::filesystem::create_directories(std::filesystem::path(PathOf(key)).parent_path());
    std::error_code ec;
    std::filesystem::copy_file(src, PathOf(key), std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? kit::New("upload " + key + ": " + ec.message()) : nullptr;
  }

 private:
  static const kit::Error& notFound() {
    static const kit::Error e = kit::New("object not found");
    return e;
  }
  kit::Error enter(const std::string& op, const std::string& key) {
    std::function<void(const std::string&, const std::string&)> hook;
    kit::Error err;
    {
      std::lock_guard l(mu_);
      counts_[op]++;
      hook = hook_;
      if (auto it = faults_.find(op); it != faults_.end()) err = it->second;
    }
    if (hook) hook(op, key);
    return err;
  }

  std::string root_;
  std::mutex mu_;
  std::function<void(const std::string&, const std::string&)> hook_;
  std::map<std::string, kit::Error> faults_;
  std::map<std::string, int> counts_;
};

}  // namespace svctest
