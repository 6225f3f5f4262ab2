#pragma once
// A read context on the local storage-service double (TLS with the test CA), a seeded
// folder snapshot, and the driving of the test clock over the waits that retries log.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engtest/double_session.h"
#include "engtest/log_field.h"
#include "infra/test_util.h"
#include "qnspec/sync_config.h"
#include "storage_double.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"

namespace syncer::rsttest {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One stored block of the seeded snapshot.
struct SeededBlock {
  std::string block_id;
  std::string object;  // the stored object's key
};

class RstDouble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmar-rst-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    dbl_ = new doubles::StorageDouble((dir_ / "state").string(), 0, {"--ca-dir", (dir_ / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dbl_;
    fs::remove_all(dir_);
  }
  void SetUp() override {
    ctl("POST", "/reset");
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", "Block"}});
  }
  void TearDown() override { EXPECT_EQ(ctl("GET", "/violations"), json::array()); }

  static json ctl(const std::string& method, const std::string& path, const json& body = json()) {
    auto r = dbl_->Control(method, path, body.is_null() ? "" : body.dump());
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
    return json::parse(r.body);
  }
  json calls(int call) const {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "service" && e["call"] == call) out.push_back(e);
    return out;
  }
  void fault(int call, json action, int times = 1) {
    ctl("POST", "/faults",
        {{"match", {{"listener", "service"}, {"call", call}}},
         {"after", 0},
         {"times", times},
         {"action", std::move(action)}});
  }
  void answer(const std::string& block_id, json a) {
    a["blockId"] = block_id;
    ctl("POST", "/block-answers", {{"list", json::array({std::move(a)})}});
  }

  // Files of random 64 KiB blocks (a count per file) seeded under "/r" with `compression`,
  // the profile's bag policy set to `bag_policy`; the stored blocks per file in order.
  std::vector<std::vector<SeededBlock>> seed(const std::vector<int>& blocks_per_file,
                                             const std::string& compression = "ZLib",
                                             const std::string& bag_policy = "Block") {
    ctl("PUT", "/profiles/7/12", {{"bagPolicy", bag_policy}});
    const fs::path src = dir_ / ("src" + std::to_string(seeds_++));
    fs::create_directories(src);
    std::mt19937_64 rng(seeds_);
    std::vector<std::string> files;
    for (size_t f = 0; f < blocks_per_file.size(); ++f) {
      std::string bytes(static_cast<size_t>(blocks_per_file[f]) * 65536, '\0');
      for (auto& c : bytes) c = static_cast<char>(rng() | 1);  // never a zero block
      std::ofstream(src / ("f" + std::to_string(1000 + f)), std::ios::binary) << bytes;
      files.push_back(std::move(bytes));
    }
    const json r = ctl(
        "POST", "/snapshots/7/12",
        {{"from", {{"dir", src.string()}, {"syncMethod", "File64K"}, {"compression", compression}, {"prefix", "/r"}}}});
    snapshot_ = r["id"];
    std::map<std::string, SeededBlock> by_id;
    for (const auto& o : r["manifest"])
      for (const auto& b : o["blocks"]) by_id[b["blockId"]] = {b["blockId"], o["key"]};
    // The listing gives each file's chunks in order.
    std::vector<std::vector<SeededBlock>> out;
    const json snaps = ctl("GET", "/snapshots/7/12");
    for (const auto& f : snaps.back()["files"]) {
      std::vector<SeededBlock> v;
      for (const auto& c : f["chunks"]) {
        v.push_back(by_id.at(c["blockId"]));
        if (out.size() < files.size())
          plain_[c["blockId"]] = files[out.size()].substr(c["offset"].get<size_t>(), c["size"].get<size_t>());
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  // A read context whose data-service calls retry every 10 ms (at most 20) for 500 ms.
  std::shared_ptr<context::Context> context(bool json_codec = false,
                                            qnspec::cset::RetryInfo call_policy = {10, 20, 2.0f, 500, 0},
                                            std::function<void(qnspec::cset::GetSyncConfigRsp&)> change = nullptr,
                                            std::function<void(rd::ReadParams&)> params_change = nullptr) {
    const json s = ctl("POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    return read_context(rt_, dbl_->ServiceHost(), snapshot_, s, json_codec, call_policy, std::move(change),
                        std::move(params_change));
  }

 public:
  // A read context of `snapshot` on the double's service at `host`, in the read session `s`
  // (the double's session record), for a process that has no fixture of its own.
  static std::shared_ptr<context::Context> read_context(
      infra::runtime::SpannedRuntime rt, const std::string& host, const std::string& snapshot, const json& s,
      bool json_codec = false, qnspec::cset::RetryInfo call_policy = {10, 20, 2.0f, 500, 0},
      std::function<void(qnspec::cset::GetSyncConfigRsp&)> change = nullptr,
      std::function<void(rd::ReadParams&)> params_change = nullptr) {
    auto rec = engtest::to_session(s);
    auto p = rd::ReadParams::new_(host, 7, 12, snapshot, rec, "tenant-a", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->codec = json_codec ? 1 : 0;
    if (params_change) params_change(*p);
    auto ctx = context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
                   .with_runtime(std::move(rt))
                   .with_client_factory(std::make_shared<context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    auto cfg = qnspec::cset::GetSyncConfigRsp::default_config();
    cfg.qn_retry_info = call_policy;
    if (change) change(cfg);
    if (auto r = (*ctx)->set_sync_config(std::move(cfg)); !r) throw std::runtime_error(r.error().debug());
    return *ctx;
  }

 protected:
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e) {
        if (e)
          p->set_exception(e);
        else
          p->set_value();
      });
    } else {
      boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e, T v) {
        if (e)
          p->set_exception(e);
        else
          p->set_value(std::move(v));
      });
    }
    return f;
  }

  // Moves the test clock over every wait a retry announces (the call loop's retry_after,
  // the passes' "To retry after=") until `done`; the waits moved, in order.
  std::vector<uint64_t> drive_until(const std::function<bool()>& done) {
    std::vector<uint64_t> moved;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto lines = log_.lines();
      for (; seen_ < lines.size(); ++seen_) {
        const std::string& l = lines[seen_];
        uint64_t ms = 0;
        if (l.find("status=\"retry\"") != std::string::npos)
          ms = std::stoull(engtest::log_field(l, "retry_after"));
        else if (auto at = l.find("To retry after="); at != std::string::npos)
          ms = std::stoull(l.substr(at + 15));
        else
          continue;
        moved.push_back(ms);
        clock_.clk->advance(std::chrono::milliseconds(ms));
      }
      std::this_thread::sleep_for(200us);
    }
    EXPECT_TRUE(done());
    return moved;
  }
  std::vector<std::string> lines(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : log_.lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

  static inline fs::path dir_;
  static inline doubles::StorageDouble* dbl_ = nullptr;
  static inline int seeds_ = 0;
  std::string snapshot_;
  std::map<std::string, std::string> plain_;  // block id -> plain bytes, of every seed
  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"debug"};
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  size_t seen_ = 0;
};

}  // namespace syncer::rsttest
