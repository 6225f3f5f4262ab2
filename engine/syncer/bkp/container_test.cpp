#include <gtest/gtest.h>

#include <future>

#include "syncer/bkp/bkp_test_util.h"

namespace syncer::bkp::container {
namespace {

using namespace std::chrono_literals;
using bkptest::attr;
using bkptest::count;
using bkptest::make_session;
using bkptest::Options;
using error::Error;
using file::AttrMap;

FileStat stat_of(uint64_t size) {
  FileStat st;
  st.size = size;
  return st;
}

ContainerStat container_stat(std::vector<std::string> ids) {
  ContainerStat cs;
  for (auto& id : ids) cs.components.push_back(ComponentCommitItem{id, "FileBlob", stat_of(10)});
  return cs;
}

Options small_attrs() {
  Options o;
  o.config = [](auto& c) { c.batching_boundaries.max_small_attr_size = 4096; };
  return o;
}

TEST(BackupContainer, ComponentsThenCommitAndClose) {
  auto s = make_session(small_attrs());
  s->start_pipeline();
  auto c = s->start_container("k/vm");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write_component_blob("c1", stat_of(10), AttrMap{{"a", attr(4096)}}, s->buffer(10), {}, "FileBlob"));
  ASSERT_TRUE(c->write_component_blob("c2", stat_of(3), {}, s->buffer(3), {}, "PvtBlob"));
  ASSERT_TRUE(c->write_attributes(AttrMap{{"own", attr(4)}}));
  EXPECT_EQ(c->component_attrs_count("c1"), 1u);
  EXPECT_EQ(c->component_attrs_count("c2"), 0u);
  auto r = s->run(c->commit(container_stat({"c1", "c2"})));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(c->is_committed());
  EXPECT_EQ(s->script->components.load(), 2u);
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  auto taken = c->take_component_attrs("c1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_FALSE(c->take_component_attrs("c1"));
  s->run(c->close());
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  s->shutdown();
}

TEST(BackupContainer, RefusedAtOnce) {
  struct Case {
    const char* what;
    std::string method;
    AttrMap attrs;
    std::string error;
  };
  const Case cases[] = {
      {"File1M", "File1M", {},
       "Unknown error Invalid sync method for component. component_id: c, sync_method: File1M, allowed: "
       "[\"FileBlob\", \"PvtBlob\"]"},
      {"one byte over the attribute limit", "FileBlob", AttrMap{{"big", attr(4097)}},
       "Unknown error Large attributes not allowed for components. attr_id: big, size: 4097, max: 4096"},
      {"bad encrypt value", "FileBlob", AttrMap{{"k", attr(1, "TRUE")}}, ""},
  };
  auto s = make_session(small_attrs());
  s->start_pipeline();
  auto c = s->start_container("k/refused");
  ASSERT_TRUE(c);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    auto r = c->write_component_blob("c", stat_of(4), cs.attrs, s->buffer(4), {}, cs.method);
    ASSERT_FALSE(r.has_value());
    if (cs.error.empty()) {
      EXPECT_EQ(r.error().errcode(), 100035);
    } else {
      EXPECT_EQ(r.error().to_string(), cs.error);
    }
  }
  EXPECT_EQ(c->component_attrs_count("c"), 0u);
  EXPECT_EQ(s->script->components.load(), 0u);
  s->run(c->close());
  s->shutdown();
}

TEST(BackupContainer, SizeMismatchReportedAtCommit) {
  Options o;
  o.mem_limit_mib = 1;
  auto s = make_session(o);
  s->start_pipeline();
  auto c = s->start_container("k/short");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write_component_blob("c1", stat_of(10), {}, s->buffer(9), {}, "FileBlob"));
  auto r = s->run(c->commit(container_stat({"c1"})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Unknown error Component buffer size mismatch: expected 10 bytes, got 9 bytes.");
  EXPECT_FALSE(c->is_committed());
  EXPECT_EQ(s->script->components.load(), 0u);
  // The next component call sees it too.
  auto next = c->write_component_blob("c2", stat_of(1), {}, s->buffer(1), {}, "FileBlob");
  EXPECT_EQ(next.error().to_string(), r.error().to_string());
  EXPECT_EQ(s->backup_wg.get_count(), 1);
  s->run(c->close());
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  EXPECT_EQ(s->ctx->allocator().available_permits(), 1u << 20);
  s->shutdown();
}

TEST(BackupContainer, ComponentAnswerErrorIsRecorded) {
  auto s = make_session();
  s->script->blob_answer = [](auto&) { return engtest::LoopbackAnswer::fail(Error::unknown("component refused")); };
  s->start_pipeline();
  auto c = s->start_container("k/refused-component");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write_component_blob("c1", stat_of(2), {}, s->buffer(2), {}, "FileBlob"));
  auto r = s->run(c->commit(container_stat({"c1"})));
  EXPECT_EQ(r.error().to_string(), "Unknown error component refused");
  s->run(c->close());
  s->shutdown();
}

TEST(BackupContainer, CookieUnset) {
  auto s = make_session();
  s->start_pipeline();
  auto path = std::make_shared<const std::string>("k/nocookie");
  auto f = file::FileInner::new_(path, s->ctx, s->backup_wg, *s->pipe, bkptest::args("Container"), nullptr, s->hcm);
  ASSERT_TRUE(f.has_value());
  s->backup_wg.add();
  auto c = ContainerInner::with_file(path, s->ctx, *s->pipe, s->backup_wg, *f);
  auto r = s->run(c->commit(container_stat({})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Unknown error Fatal error: container obj_cookie not set");
  EXPECT_EQ(c->get_error()->to_string(), r.error().to_string());
  EXPECT_EQ(s->script->commits.load(), 0u);
  s->run(c->close());
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  s->shutdown();
}

TEST(BackupContainer, SecondCommitWarns) {
  infra::testing::LogCapture cap("info");
  auto s = make_session();
  s->start_pipeline();
  auto c = s->start_container("k/twice");
  ASSERT_TRUE(c);
  ASSERT_TRUE(s->run(c->commit(container_stat({}))).has_value());
  ASSERT_TRUE(s->run(c->commit(container_stat({}))).has_value());
  EXPECT_TRUE(c->is_committed());
  EXPECT_EQ(count(cap.lines(), "WARN syncer::bkp::container: commit_done already set"), 1u);
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  s->run(c->close());
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  s->shutdown();
}

// Start, commit and close release the container's unit exactly once, so a waiter on
// the session count still waits for another open file.
TEST(BackupContainer, SessionCountComesBackExactly) {
  auto s = make_session();
  s->start_pipeline();
  auto other = s->start("k/other", "File64K");
  ASSERT_TRUE(other);
  auto c = s->start_container("k/exact");
  ASSERT_TRUE(c);
  EXPECT_EQ(s->backup_wg.get_count(), 2);
  ASSERT_TRUE(s->run(c->commit(container_stat({}))).has_value());
  EXPECT_EQ(s->backup_wg.get_count(), 1);
  s->run(c->close());
  EXPECT_EQ(s->backup_wg.get_count(), 1);
  auto wg = s->backup_wg;
  auto waiter = std::async(std::launch::async, [&] { s->run(wg.wait()); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  s->run(other->close());
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  s->shutdown();
}

TEST(BackupContainer, FailedCommitLeavesTheUnitToClose) {
  auto s = make_session();
  s->script->commit_answer = [](auto&) { return engtest::LoopbackAnswer::fail(Error::unknown("commit failed")); };
  s->start_pipeline();
  auto c = s->start_container("k/failed");
  ASSERT_TRUE(c);
  auto r = s->run(c->commit(container_stat({})));
  EXPECT_EQ(r.error().to_string(), "Unknown error commit failed");
  EXPECT_FALSE(c->is_committed());
  EXPECT_EQ(s->backup_wg.get_count(), 1);
  s->run(c->close());
  EXPECT_EQ(s->backup_wg.get_count(), 0);
  s->shutdown();
}

TEST(BackupContainer, ComponentAttributeStore) {
  auto s = make_session();
  s->start_pipeline();
  auto c = s->start_container("k/store");
  ASSERT_TRUE(c);
  c->store_component_attrs("x", {});
  EXPECT_EQ(c->component_attrs_count("x"), 0u);
  EXPECT_FALSE(c->take_component_attrs("x"));
  c->store_component_attrs("x", AttrMap{{"a", attr(1)}, {"b", attr(2)}});
  c->store_component_attrs("x", AttrMap{{"c", attr(3)}});
  EXPECT_EQ(c->component_attrs_count("x"), 1u);
  s->run(c->close());
  EXPECT_EQ(c->component_attrs_count("x"), 0u);
  s->shutdown();
}

}  // namespace
}  // namespace syncer::bkp::container
