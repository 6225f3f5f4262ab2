#pragma once
// Service clients for operation-context tests: a factory that records the settings
// each client was built with and can be told to fail one of them, and clients whose
// interface names and traffic totals a test sets.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "syncer/context/clients.h"

namespace engtest {

template <class Base>
class FakeClient : public Base {
 public:
  std::string get_interface_name() const override {
    std::lock_guard lk(mu_);
    return name_;
  }
  std::string get_interface_uniqid() override {
    std::lock_guard lk(mu_);
    return uniqid_;
  }
  std::optional<syncer::context::HttpClientStats> http_stats() const override {
    std::lock_guard lk(mu_);
    return stats_;
  }
  void set_interface(std::string name, std::string uniqid) {
    std::lock_guard lk(mu_);
    name_ = std::move(name);
    uniqid_ = std::move(uniqid);
  }
  void set_stats(std::optional<syncer::context::HttpClientStats> s) {
    std::lock_guard lk(mu_);
    stats_ = s;
  }

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::string uniqid_;
  std::optional<syncer::context::HttpClientStats> stats_;
};
using FakeQnApi = FakeClient<syncer::context::QnApi>;
using FakeDataApi = FakeClient<syncer::context::DataApi>;

class RecordingFactory : public syncer::context::ClientFactory {
 public:
  struct Made {
    std::string kind;  // "qn", "s3", "kw"
    std::string host;  // qn only
    Params params;
  };
  std::vector<Made> made;
  std::string fail_kind;  // this client's construction fails
  std::weak_ptr<FakeQnApi> qn;
  std::weak_ptr<FakeDataApi> s3;
  std::weak_ptr<FakeDataApi> kw;

  infra::Expected<std::shared_ptr<syncer::context::QnApi>, syncer::error::Error> new_qn_api(const std::string& host,
                                                                                            Params p) override {
    made.push_back({"qn", host, std::move(p)});
    if (fail_kind == "qn") return infra::unexpected(fail());
    auto c = std::make_shared<FakeQnApi>();
    qn = c;
    return std::shared_ptr<syncer::context::QnApi>(std::move(c));
  }
  infra::Expected<std::shared_ptr<syncer::context::DataApi>, syncer::error::Error> new_s3_api(
      const syncer::context::QnApi&, Params p) override {
    made.push_back({"s3", {}, std::move(p)});
    if (fail_kind == "s3") return infra::unexpected(fail());
    auto c = std::make_shared<FakeDataApi>();
    s3 = c;
    return std::shared_ptr<syncer::context::DataApi>(std::move(c));
  }
  infra::Expected<std::shared_ptr<syncer::context::DataApi>, syncer::error::Error> new_kw_api(
      const syncer::context::QnApi&, Params p) override {
    made.push_back({"kw", {}, std::move(p)});
    if (fail_kind == "kw") return infra::unexpected(fail());
    auto c = std::make_shared<FakeDataApi>();
    kw = c;
    return std::shared_ptr<syncer::context::DataApi>(std::move(c));
  }

 private:
  static syncer::error::Error fail() {
    return syncer::error::Error(
        syncer::error::ErrorKind(syncer::error::ErrorKind::Tag::Network, "no usable network interface"));
  }
};

}  // namespace engtest
