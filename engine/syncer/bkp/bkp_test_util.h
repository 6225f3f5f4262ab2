#pragma once
// A backup session for intake tests: a context from the builder with the fixture sync
// configuration installed through the store, the real runtime and CPU pool, a scripted
// hash-cache manager and a pipeline of loopback stages.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engtest/loopback_stages.h"
#include "engtest/recording_clients.h"
#include "hc/nonehc/nonehc.h"
#include "infra/test_util.h"
#include "qnspec/sync_config.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/context/context.h"

namespace bkptest {

// The no-cache manager whose blob removal is recorded and can be made to fail.
class ScriptedHcm : public hc::nonehc::nomanager::NoHCManager {
 public:
  hc::Async<infra::Unit> remove_blob(std::vector<std::string> paths) override;
  std::vector<std::string> removed() {
    std::lock_guard lk(mu);
    return removed_;
  }
  std::optional<hc::error::Error> fail;

 private:
  std::mutex mu;
  std::vector<std::string> removed_;
};

qnspec::cset::GetSyncConfigRsp fixture_config();

struct Options {
  std::string workload = "fs";
  uint64_t mem_limit_mib = 0;
  uint64_t buffer_alignment = 1;
  std::function<void(qnspec::cset::GetSyncConfigRsp&)> config;  // changes to the fixture
  bool builtin_config = false;                                   // the built-in configuration instead
  bool observer = false;
  uint64_t cpu_threads = 1;
};

struct Session {
  std::shared_ptr<engtest::RecordingFactory> factory = std::make_shared<engtest::RecordingFactory>();
  std::shared_ptr<syncer::context::Context> ctx;
  std::shared_ptr<engtest::LoopbackScript> script = std::make_shared<engtest::LoopbackScript>();
  std::shared_ptr<ScriptedHcm> hcm = std::make_shared<ScriptedHcm>();
  std::optional<syncer::bkp::pipe::pipeline::Pipeline> pipe;
  waitg::waitgroup::WaitGroup backup_wg;

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return infra::testing::block_on(ctx->runtime(), std::move(aw));
  }
  // Builds the pipeline over the loopback stages (the script may be set up first).
  void start_pipeline();
  // Pipeline::new_ over a table, waited for.
  infra::Expected<syncer::bkp::pipe::pipeline::Pipeline, syncer::error::Error> new_pipeline(
      const syncer::bkp::pipe::pipeline::StageTable& table);
  infra::Expected<syncer::bkp::pipe::pipeline::Pipeline, syncer::error::Error> new_pipeline(
      std::shared_ptr<syncer::context::Context> c, const syncer::bkp::pipe::pipeline::StageTable& table);
  // Starts a file and counts it in the session, as the start-file command does.
  syncer::bkp::file::FilePtr start(const std::string& path, const std::string& method, uint64_t size = 0);
  syncer::bkp::container::ContainerPtr start_container(const std::string& path);
  // A filled buffer charged to the session's memory limit.
  infra::mem::Buffer buffer(uint64_t len, uint8_t fill = 0x5a);
  infra::mem::Block block(uint64_t len, uint8_t fill = 0x5a);
  void shutdown();
};

std::unique_ptr<Session> make_session(Options o = {});

syncer::bkp::FileArgs args(const std::string& method, uint64_t size = 0);
syncer::AttrValue attr(size_t len, std::optional<std::string> encrypt = std::nullopt);

// Lines of a capture holding `needle`.
size_t count(const std::vector<std::string>& lines, std::string_view needle);

}  // namespace bkptest
