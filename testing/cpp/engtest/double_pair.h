// A gtest fixture base with two storage-service doubles per suite: one speaking h2 and one
// HTTP/1.1 only, sharing the test CA (which the engine's TLS client is pointed at), plus the
// control calls. Suites add their own SetUp; `expect_no_violations()` belongs in TearDown so
// that a request the double judged malformed fails the test that sent it.
//
//   class MyDouble : public engtest::DoublePair {
//     void SetUp() override { reset_all(); }
//     void TearDown() override { expect_no_violations(); }
//   };
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>

#include "log_field.h"
#include "storage_double.h"

namespace engtest {

class DoublePair : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmar-dbl-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    h2_ = new doubles::StorageDouble((dir_ / "h2").string(), 0, {"--ca-dir", (dir_ / "ca").string()});
    h1_ = new doubles::StorageDouble((dir_ / "h1").string(), 0, {"--no-h2", "--ca-dir", (dir_ / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", h2_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete h2_;
    delete h1_;
    h2_ = h1_ = nullptr;
    std::filesystem::remove_all(dir_);
  }

  // A reset keeps stored objects and profiles; it drops faults, logs and violations.
  static void reset_all() {
    for (auto* d : {h2_, h1_}) ctl(d, "POST", "/reset");
  }
  static void put_all(const std::string& path, const json& body) {
    for (auto* d : {h2_, h1_}) ctl(d, "PUT", path, body);
  }
  static void expect_no_violations() {
    for (auto* d : {h2_, h1_}) EXPECT_EQ(ctl(d, "GET", "/violations"), json::array());
  }

  doubles::StorageDouble* dbl() const { return h1_mode_ ? h1_ : h2_; }
  static json ctl(doubles::StorageDouble* d, const std::string& method, const std::string& path,
                  const json& body = json()) {
    auto r = d->Control(method, path, body.is_null() ? "" : body.dump());
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
    return json::parse(r.body);
  }
  json ctl(const std::string& method, const std::string& path, const json& body = json()) const {
    return ctl(dbl(), method, path, body);
  }

  static inline std::filesystem::path dir_;
  static inline doubles::StorageDouble* h2_ = nullptr;
  static inline doubles::StorageDouble* h1_ = nullptr;
  bool h1_mode_ = false;
};

}  // namespace engtest
