// The read session and restore-as-a-whole handlers against the storage-service double (TLS
// with the test CA, every wait on the test clock): opening a session, its file limit, its
// end, the restore estimate, and closing and cleaning up a restore.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "arg_objects.h"
#include "attr_records.h"
#include "engtest/double_session.h"
#include "handlers.h"
#include "infra/runtime.h"
#include "syncer/context/session.h"
#include "syncer/rst/fileio.h"
#include "syncer/rd/read_inner.h"
#include "syncer/rst/restore.h"
#include "syncer/rst/rst_double_test_util.h"

namespace syncer_ipc {
namespace {

using syncer::rsttest::json;
using syncer::rd::read::ReadInner;
using syncer::rst::restore::RestoreJob;
using namespace std::chrono_literals;

class ReadHandlers : public syncer::rsttest::RstDouble {
 protected:
  void TearDown() override {
    for (auto& rd : opened_) rd->ctx()->session().set_session_ended();
    RstDouble::TearDown();
  }
  HandlerResult run(boost::asio::awaitable<HandlerResult> aw) {
    auto f = spawn(std::move(aw));
    drive_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }
  syncer::rd::ReadParams params() {
    const json s = ctl("POST", "/sessions", {{"type", 2}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    auto rec = engtest::to_session(s);
    auto p = syncer::rd::ReadParams::new_(dbl_->ServiceHost(), 7, 12, snapshot_, rec, "tenant-a", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    return std::move(*p);
  }
  HandlerResult new_read(syncer::rd::ReadParams p) {
    syncer::context::set_default_client_factory(std::make_shared<syncer::context::RestClientFactory>());
    cmd::NewRead c{std::make_shared<const infra::runtime::SpannedRuntime>(rt_),
                   std::make_shared<const ReadParams>(ReadParams{std::move(p), {}})};
    auto r = run(handle(std::move(c)));
    syncer::context::set_default_client_factory(nullptr);
    if (r) opened_.push_back(std::dynamic_pointer_cast<ReadInner>(std::get<rsp::NewRead>(*r).rd));
    return r;
  }
  std::shared_ptr<ReadInner> open() {
    auto r = new_read(params());
    if (!r) throw std::runtime_error(r.error().debug());
    return opened_.back();
  }
  size_t end_calls() { return calls(2).size(); }
  std::shared_ptr<RestoreJob> restore(const std::shared_ptr<ReadInner>& rd, syncer::rst::RestoreParams p = {}) {
    auto r = run(handle(cmd::InitRestore{rd, std::make_shared<RestoreParams>(RestoreParams{std::move(p), {}})}));
    if (!r) throw std::runtime_error(r.error().debug());
    return std::dynamic_pointer_cast<RestoreJob>(std::get<rsp::InitRestore>(*r).rst);
  }

  static json refusal() {
    const json err = {{"code", "QuennarData-1999"}, {"message", "no"}, {"retryable", false}};
    return {{"status", 400}, {"contentType", "application/json"}, {"body", err.dump()}};
  }

  std::vector<std::shared_ptr<ReadInner>> opened_;
};

TEST_F(ReadHandlers, NewReadChecksAlignmentAndSplitsTheDataLimit) {
  json cfg = ctl("GET", "/profiles/7/12")["syncConfig"];
  cfg["concurrencyBoundaries"]["maxDataSize"] = 3;
  ctl("PUT", "/profiles/7/12", {{"syncConfig", cfg}});
  struct Case {
    uint64_t alignment;
    const char* error;  // empty: opens
  };
  const Case cases[] = {
      {1, ""},
      {0, "Invalid Read params. Error : Buffer Alignment can't be zero."},
      {6, "Invalid Read params. Error : Buffer Alignment should be multiple of 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alignment);
    const size_t sessions_before = calls(1).size() + calls(0).size();
    auto p = params();
    p.buffer_alignment = c.alignment;
    auto r = new_read(std::move(p));
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(calls(1).size() + calls(0).size(), sessions_before) << "nothing is sent for refused parameters";
      continue;
    }
    ASSERT_TRUE(r) << r.error().debug();
    const auto& rd = opened_.back();
    EXPECT_EQ(rd->budgets().get_current_data_limit().limit(), 1572864u);
    EXPECT_EQ(rd->budgets().get_ahead_data_limit().limit(), 1572864u);
  }
}

TEST_F(ReadHandlers, FileLimitIsSetOnceAlsoWhenTwoRunTogether) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together);
    auto rd = open();
    std::vector<HandlerResult> results;
    if (together) {
      auto a = spawn(handle(cmd::SetFileLimit{rd, 8}));
      auto b = spawn(handle(cmd::SetFileLimit{rd, 16}));
      results.push_back(a.get());
      results.push_back(b.get());
    } else {
      results.push_back(run(handle(cmd::SetFileLimit{rd, 8})));
      results.push_back(run(handle(cmd::SetFileLimit{rd, 16})));
    }
    const int ok = int(bool(results[0])) + int(bool(results[1]));
    ASSERT_EQ(ok, 1);
    const auto& failed = results[0] ? results[1] : results[0];
    EXPECT_EQ(failed.error().to_string(), "Invalid Read params. Error : file limit is already set");
    const uint64_t kept = results[0] ? 8 : 16;
    ASSERT_NE(rd->ctx()->file_allocator(), nullptr);
    EXPECT_EQ(rd->ctx()->file_allocator()->total(), kept);
    if (!together) {
      EXPECT_EQ(kept, 8u);
    }
  }
  auto rd = open();
  auto zero = run(handle(cmd::SetFileLimit{rd, 0}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "Invalid Read params. Error : file limit must be greater than zero");
}

TEST_F(ReadHandlers, EndReadSessionEndsOnceEvenWhenTheEndFails) {
  // A session that ends: the second end sends nothing.
  auto rd = open();
  ASSERT_TRUE(run(handle(cmd::EndReadSession{rd, 0})));
  EXPECT_EQ(end_calls(), 1u);
  ASSERT_TRUE(run(handle(cmd::EndReadSession{rd, 0})));
  EXPECT_EQ(end_calls(), 1u);
  EXPECT_FALSE(lines("skipping end call, when session_ended is set").empty());

  // A failed end is answered and still marks the session ended.
  auto other = open();
  fault(2, refusal(), 100);
  auto failed = run(handle(cmd::EndReadSession{other, 1}));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(other->ctx()->session().session_ended());
  const size_t sent = end_calls();
  EXPECT_TRUE(run(handle(cmd::EndReadSession{other, 1})));
  EXPECT_EQ(end_calls(), sent);
}

// The estimate over a three-level tree listed over three pages.
TEST_F(ReadHandlers, RestoreEstimate) {
  ctl("PUT", "/profiles/7/12", {{"pageSize", 4}});
  snapshot_ = ctl("POST", "/snapshots/7/12",
                  {{"files",
                    {{{"path", "/r"}, {"syncMethod", "Folder"}},
                     {{"path", "/r/a"}, {"syncMethod", "Folder"}},
                     {{"path", "/r/a/b"}, {"syncMethod", "Folder"}},
                     {{"path", "/r/x"}, {"syncMethod", "Folder"}},
                     {{"path", "/s"}, {"syncMethod", "Folder"}},
                     {{"path", "/r/a/f1"}, {"stat", {{"size", 100}}}},
                     {{"path", "/r/a/f2"}, {"stat", {{"size", 1000}}}},
                     {{"path", "/r/a/b/f3"}, {"stat", {{"size", 5000}}}},
                     {{"path", "/r/a/b/f4"}, {"stat", {{"size", 1000}}}},
                     {{"path", "/r/x/f5"}, {"stat", {{"size", 7}}}},
                     {{"path", "/s/f6"}, {"stat", {{"size", 1}}}}}}})["id"];
  auto rd = open();
  auto job = restore(rd);
  using Keys = std::vector<uint64_t>;
  using Paths = std::vector<std::string>;
  struct Bucket {
    uint64_t key, size, count;
    bool operator==(const Bucket&) const = default;
  };
  struct Case {
    const char* name;
    Paths paths;
    Keys keys;
    const char* error;  // empty: answers
    uint64_t size = 0, files = 0, folders = 0;
    std::vector<Bucket> buckets;
  };
  const uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {"keys out of order", {"/r"}, {5000, 100}, "", 7107, 5, 4,
       {{100, 107, 2}, {5000, 7000, 3}, {kMax, 0, 0}}},
      {"a size equal to a key, one above every key", {"/r"}, {1000}, "", 7107, 5, 4,
       {{1000, 2107, 4}, {kMax, 5000, 1}}},
      {"no keys", {"/r/a/b"}, {}, "", 6000, 2, 1, {{kMax, 6000, 2}}},
      {"no paths", {}, {10}, "", 0, 0, 0, {{10, 0, 0}, {kMax, 0, 0}}},
      {"unrelated paths in descending order", {"/s", "/r/x"}, {}, "", 8, 2, 2, {{kMax, 8, 2}}},
      {"a repeated key", {"/r"}, {10, 10}, "UnexpectedInput Error: duplicates in estimate_distribution_keys for restore-estimate",
       0, 0, 0, {}},
      {"nested paths", {"/r", "/r/a"}, {}, "One or more path in restore request have parent child relation", 0, 0, 0, {}},
      {"a repeated path", {"/s", "/s"}, {}, "One or more path in restore request have parent child relation", 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::RestoreEstimate cmd{job, {}, c.keys};
    for (const auto& p : c.paths) cmd.paths.push_back(PathBytes{p});
    auto r = run(handle(std::move(cmd)));
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().debug();
    const auto& e = std::get<rsp::RestoreEstimate>(*r).est.get();
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.file_count, c.files);
    EXPECT_EQ(e.folder_count, c.folders);
    std::vector<Bucket> got;
    for (size_t i = 0; i < e.file_distribution.len; ++i) {
      const auto& b = e.file_distribution.ptr[i];
      got.push_back({b.key_range, b.file_size_stat, b.file_count_stat});
    }
    EXPECT_EQ(got, c.buckets);
  }
  // "/r" over pages of 4 items: the listing was followed to its end.
  EXPECT_GE(lines("status=\"quennar-response\"").size(), 3u);

  // A listing call that fails gives no estimate.
  fault(21, refusal(), 100);
  auto failed = run(handle(cmd::RestoreEstimate{job, {PathBytes{"/r"}}, {}}));
  EXPECT_FALSE(failed);
}

// Records the double's listing never makes: an object split over two records, an item
// without a stat, and a failed item.
TEST_F(ReadHandlers, EstimateCountsAnObjectOnceAndNeverAStatlessItem) {
  auto rd = open();
  auto job = restore(rd);
  auto stat = [](uint64_t size, const char* method) {
    return json{{"duSize", 0}, {"mtime", 0}, {"size", size}, {"syncMethod", method}, {"statAttr", nullptr}};
  };
  auto item = [](const char* path, json st, bool last, bool success) {
    return json{{"attrs", nullptr}, {"chunks", nullptr}, {"error", nullptr}, {"last", last}, {"path", path},
                {"stat", std::move(st)}, {"success", success}};
  };
  const json page = {{"nextCookie", ""},
                     {"paths",
                      {item("/r/big", stat(300, "File"), false, true), item("/r/big", stat(300, "File"), true, true),
                       item("/r/nostat", nullptr, true, true), item("/r/failed", stat(9, "File"), true, false),
                       item("/r/d", stat(0, "Folder"), true, true)}}};
  const auto bytes = json::to_msgpack(page);
  std::string hex;
  for (uint8_t b : bytes) {
    static const char* d = "0123456789abcdef";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  fault(21, {{"status", 200}, {"contentType", "application/msgpack"}, {"bodyHex", hex}});
  auto r = run(handle(cmd::RestoreEstimate{job, {PathBytes{"/r"}}, {}}));
  ASSERT_TRUE(r) << r.error().debug();
  const auto& e = std::get<rsp::RestoreEstimate>(*r).est.get();
  EXPECT_EQ(e.size, 300u);
  EXPECT_EQ(e.file_count, 1u);
  EXPECT_EQ(e.folder_count, 1u);
  const auto errors = lines("status=\"error\"");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("record_path=\"/r/nostat\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("record_path=\"/r/failed\""), std::string::npos) << errors[1];
}

TEST_F(ReadHandlers, StartRestoreThenAbortAndClose) {
  seed({1, 2});
  auto rd = open();
  auto job = restore(rd);
  auto conflict = run(handle(cmd::StartRestore{job, {PathBytes{"/r"}, PathBytes{"/r/f1000"}}, {}, {}}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().errcode(), 100025);
  auto started = run(handle(cmd::StartRestore{job, {PathBytes{"/r"}}, {}, {}}));
  ASSERT_TRUE(started) << started.error().debug();
  EXPECT_NE(std::get<rsp::StartRestore>(*started).root, nullptr);
  // The caller gives up without pulling: the abort drains the pipeline and close returns.
  job->abort();
  auto closing = spawn(handle(cmd::CloseRestore{job}));
  drive_until([&] { return closing.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(closing.get());
}

TEST_F(ReadHandlers, CloseAndCleanupOfARestore) {
  const auto dir = dir_ / ("ckpt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto rd = open();
  syncer::rst::RestoreParams p;
  p.checkpoint_path = dir.string();
  auto job = restore(rd, p);
  auto name = run(handle(cmd::GetCheckpointFileName{job}));
  ASSERT_TRUE(name);
  const auto file = dir / std::get<rsp::GetCheckpointFileName>(*name).name;
  EXPECT_EQ(file.filename().string(), "12-42");
  std::ofstream(file) << "x";
  // A pipeline task still running: close waits for it, clean-up does not.
  auto unit = std::make_unique<waitg::waitgroup::WaitGuard>(job->wait_group().add_work());
  job->checkpoint().start_checkpoint(job->ctx(), {});
  auto closing = spawn(handle(cmd::CloseRestore{job}));
  auto cleaning = spawn(handle(cmd::CleanupCheckpoint{job}));
  EXPECT_TRUE(cleaning.get());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  job->abort();  // the caller gives up; the pipeline drains
  unit.reset();
  EXPECT_TRUE(closing.get());
  EXPECT_FALSE(lines("Trigger Restre Checkpoint thread to exit").empty());

  // With checkpointing off the name is empty.
  syncer::rst::RestoreParams off;
  off.checkpoint_path = dir.string();
  off.checkpoint_mode = syncer::rst::CheckpointMode::None;
  auto none = restore(rd, off);
  auto empty = run(handle(cmd::GetCheckpointFileName{none}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<rsp::GetCheckpointFileName>(*empty).name, "");
  EXPECT_TRUE(run(handle(cmd::CloseRestore{none})));
}

}  // namespace
}  // namespace syncer_ipc
