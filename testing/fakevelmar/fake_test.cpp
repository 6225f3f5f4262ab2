// The fake libvelmar's own checks: the ledger's reports, the response queue,
// scripts and the memory limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <velmar.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "control.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FakeVelmar : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  }
  void TearDown() override {
    if (d_) {
      shutdown_dispatcher(d_);
      Value v{};
      while (get_response(d_, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
      close_dispatcher(d_);
    }
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  Dispatcher* open(uint32_t cap = 8) {
    EXPECT_EQ(new_dispatcher(1, 1, cap, &d_, 1, "test"), 0);
    return d_;
  }
  Value next() {
    Value v{};
    EXPECT_EQ(get_response(d_, &v), 0);
    return v;
  }
  // A backup session handle through new_backup, with a memory limit if given.
  Backup* backup(uint64_t mem_limit = 0) {
    auto* bp = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("s", "t"), "tenant", 3, "Dedup");
    if (mem_limit) set_mem_limit(bp, mem_limit);
    new_backup(1, d_, bp);
    free_backup_params(bp);
    Value v = next();
    EXPECT_NE(v.backup_ptr, nullptr);
    return v.backup_ptr;
  }
  // Live entries besides the fixture's own dispatcher.
  static std::vector<std::string> leaks() {
    std::vector<std::string> out;
    for (auto& l : fakevelmar::leaks())
      if (l.rfind("Dispatcher ", 0) != 0) out.push_back(l);
    return out;
  }
  Dispatcher* d_ = nullptr;
};

TEST_F(FakeVelmar, DefaultAnswersAreFreshHandlesAndEmptyRecords) {
  open();
  Backup* b = backup();
  start_backup(2, d_, b);
  Value v = next();
  EXPECT_EQ(v.reqid, 2u);
  ASSERT_NE(v.start_snap_ptr, nullptr);
  EXPECT_EQ(v.start_snap_ptr->snap_id.len, 0u);
  free_start_snapshot_info(v.start_snap_ptr);
  close_backup(b);
  EXPECT_TRUE(leaks().empty()) << ::testing::PrintToString(leaks());
  EXPECT_TRUE(fakevelmar::reports().empty());
}

TEST_F(FakeVelmar, JournalKeepsArgumentsInGlobalAndThreadOrder) {
  open();
  Backup* b = backup();
  update_resync(5, d_, b, "stage-1");
  std::thread t([&] { set_qn_retry_duration(6, d_, b, 900); });
  t.join();
  next();
  next();
  auto j = fakevelmar::journal_of("update_resync");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_THAT(j[0].args, HasSubstr("reqid=5"));
  EXPECT_THAT(j[0].args, HasSubstr("stage=\"stage-1\""));
  auto all = fakevelmar::journal();
  auto other = fakevelmar::journal_of("set_qn_retry_duration");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_GT(other[0].seq, j[0].seq);
  EXPECT_EQ(other[0].thread_seq, 1u);  // the first call of its thread
  EXPECT_NE(other[0].thread, j[0].thread);
  close_backup(b);
}

// Each row misuses one object; the report names the creating call and the misusing one.
TEST_F(FakeVelmar, LedgerReportsNameBothCalls) {
  open();
  struct Row {
    const char* name;
    void (*misuse)(Dispatcher*);
    const char* text;
  };
  const Row rows[] = {
      {"double release",
       [](Dispatcher*) {
         auto* v = new_str_vec();
         auto* bp = new_backup_params("u", 1, 1, new_session("s", "t"), "t", 1, "Dedup");
         set_nwfilter_params(bp, v, new_str_vec(), false, 0);
         free_backup_params(bp);
         free_backup_params(bp);
       },
       "use after release: free_backup_params used BackupParams from new_backup_params, already released by "
       "free_backup_params"},
      {"use after consume",
       [](Dispatcher*) {
         auto* v = new_str_vec();
         auto* bp = new_backup_params("u", 1, 1, new_session("s", "t"), "t", 1, "Dedup");
         set_nwfilter_params(bp, v, new_str_vec(), false, 0);
         add_str_to_vec(v, "late");
         free_backup_params(bp);
       },
       "use after release: add_str_to_vec used Vec_String from new_str_vec, already released by set_nwfilter_params"},
      {"unknown pointer",
       [](Dispatcher*) {
         int x = 0;
         free_kwstatus(reinterpret_cast<CacheStatus*>(&x));
       },
       "unknown pointer: free_kwstatus got CacheStatus"},
  };
  for (const auto& r : rows) {
    fakevelmar::reset();
    r.misuse(d_);
    EXPECT_THAT(fakevelmar::reports(), ElementsAre(HasSubstr(r.text))) << r.name;
  }
}

TEST_F(FakeVelmar, ReleaseThroughTheWrongCallIsReported) {
  open();
  Backup* b = backup();
  BackupStats* s = get_backup_stats(b);
  free_backup_state(reinterpret_cast<BackupState*>(s));
  EXPECT_THAT(fakevelmar::reports(),
              ElementsAre("wrong release: BackupStats from get_backup_stats released by free_backup_state; its "
                          "release: free_backup_stats"));
  free_backup_stats(s);
  close_backup(b);
  EXPECT_TRUE(leaks().empty());
}

TEST_F(FakeVelmar, LiveEntriesAtTheEndAreLeaks) {
  open();
  Backup* b = backup();
  alloc_mem(3, d_, b, 64);
  Value v = next();
  ASSERT_NE(v.buf.ptr, nullptr);
  EXPECT_THAT(leaks(), ElementsAre(HasSubstr("AllocBuffer"), HasSubstr("Backup")));
  free_mem(b, v.buf);
  close_backup(b);
  EXPECT_TRUE(leaks().empty());
}

TEST_F(FakeVelmar, TextThatIsNotUtf8GetsTheEngineRefusal) {
  open();
  Backup* b = backup();
  // A queued export's own text.
  update_resync(4, d_, b, "\xFF\xFE");
  Value v = next();
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_EQ(v.err_ptr->code, 100035);
  std::string msg(reinterpret_cast<char*>(v.err_ptr->msg.ptr), v.err_ptr->msg.len);
  EXPECT_THAT(msg, HasSubstr("stage is not valid UTF-8"));
  free_err_info(v.err_ptr);
  // A builder's text refuses the export the object is handed to.
  auto* tags = new_str_vec();
  add_str_to_vec(tags, "\xC3\x28");
  commit_backup(0, 0, tags, new_string_vec_map(), 5, d_, b);
  v = next();
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_EQ(v.err_ptr->code, 100035);
  free_err_info(v.err_ptr);
  // Parameter records are not built.
  EXPECT_EQ(new_backup_params("\xFF", 1, 1, new_session("s", "t"), "t", 1, "Dedup"), nullptr);
  close_backup(b);
  EXPECT_TRUE(leaks().empty()) << ::testing::PrintToString(leaks());
}

TEST(FakeVelmarDeath, NullCheckedPointerStopsTheProcess) {
  EXPECT_DEATH(start_backup(1, nullptr, nullptr), "assertion failed: !disp_ptr.is_null\\(\\)");
  EXPECT_DEATH(new_str_vec() && (add_str_to_vec(nullptr, "x"), true), "assertion failed: !vec_ptr.is_null\\(\\)");
  // The engine checks these handles before the dispatcher.
  EXPECT_DEATH(init_hcache(1, nullptr, nullptr, nullptr), "assertion failed: !bkp_ptr.is_null\\(\\)");
  EXPECT_DEATH(finish_checksum_obj(1, nullptr, nullptr), "assertion failed: !chkobj.is_null\\(\\)");
}

TEST(FakeVelmarDeath, MisuseAbortsByDefault) {
  EXPECT_DEATH(
      {
        auto* bp = new_backup_params("u", 1, 1, new_session("s", "t"), "t", 1, "Dedup");
        free_backup_params(bp);
        free_backup_params(bp);
      },
      "fakevelmar: use after release: free_backup_params used BackupParams from new_backup_params");
}

TEST(FakeVelmarDeath, QueuedExportAfterShutdownStops) {
  EXPECT_DEATH(
      {
        Dispatcher* d = nullptr;
        new_dispatcher(1, 1, 1, &d, 1, "t");
        shutdown_dispatcher(d);
        new_backup(9, d, new_backup_params("u", 1, 1, new_session("s", "t"), "t", 1, "Dedup"));
      },
      "submit called after shutdown req: IpcRequest \\{ reqid: 9, cmd: new_backup \\}");
}

TEST_F(FakeVelmar, CapacityZeroHandsAnswersOverOneAtATime) {
  open(0);
  Backup* b = backup();
  for (uint64_t r = 10; r < 13; ++r) get_access_token(r, d_, b);
  uint64_t len = 99;
  for (uint64_t r = 10; r < 13; ++r) {
    EXPECT_EQ(next().reqid, r);
    ASSERT_EQ(ipc_channel_len(d_, &len), 0);
    EXPECT_LE(len, 1u);
  }
  close_backup(b);
}

TEST_F(FakeVelmar, DrainsThenRepeatsTheShutdownMark) {
  open(4);
  Backup* b = backup();
  get_access_token(20, d_, b);
  get_access_token(21, d_, b);
  shutdown_dispatcher(d_);
  EXPECT_EQ(next().reqid, 20u);
  EXPECT_EQ(next().reqid, 21u);
  for (int i = 0; i < 3; ++i) {
    Value v = next();
    EXPECT_TRUE(v.dispatcher_shutdown);
    EXPECT_EQ(v.reqid, 0u);
  }
  close_backup(b);
}

TEST_F(FakeVelmar, SeededShuffleGivesTheSameOrderTwice) {
  open(16);
  Backup* b = backup();
  auto run = [&] {
    fakevelmar::shuffle_completions(42, 6);
    for (uint64_t r = 1; r <= 6; ++r) get_access_token(100 + r, d_, b);
    std::vector<uint64_t> order;
    for (int i = 0; i < 6; ++i) order.push_back(next().reqid);
    fakevelmar::shuffle_completions(0, 0);
    return order;
  };
  auto first = run();
  auto second = run();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, (std::vector<uint64_t>{101, 102, 103, 104, 105, 106}));
  close_backup(b);
}

TEST_F(FakeVelmar, HeldAnswerWaitsForTheTest) {
  open(4);
  Backup* b = backup();
  fakevelmar::Script hold;
  hold.hold = true;
  fakevelmar::script_reqid(30, hold);
  get_access_token(30, d_, b);
  get_access_token(31, d_, b);
  EXPECT_EQ(next().reqid, 31u);  // completion order, not submission order
  fakevelmar::release_held(30);
  EXPECT_EQ(next().reqid, 30u);
  close_backup(b);
}

TEST_F(FakeVelmar, ScriptedErrorAndFailingGetResponse) {
  open();
  fakevelmar::Script s;
  s.error = fakevelmar::EngineError{100064, "InvalidParams", true};
  fakevelmar::script_export("start_backup", s);
  Backup* b = backup();
  start_backup(2, d_, b);
  fakevelmar::fail_get_response(1);
  Value v{};
  EXPECT_EQ(get_response(d_, &v), -1);
  EXPECT_EQ(get_response(d_, nullptr), -1);
  v = next();
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_EQ(v.err_ptr->code, 100064);
  EXPECT_TRUE(v.err_ptr->abort_hint);
  free_err_info(v.err_ptr);
  // file_write answers on the caller's thread and consumes its buffer whatever the result.
  s.error = fakevelmar::EngineError{100001, "write failed", false};
  fakevelmar::script_export("file_write", s);
  start_file(3, d_, b, "/a", new_file_stat(1, 2, 3, 0, 0, 0, Buffer{nullptr, 0, 0, 1}), "Dedup");
  BackupFile* f = next().file_ptr;
  ASSERT_NE(f, nullptr);
  ErrInfo* e = file_write(d_, f, 0, alloc_buf(16), false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 100001);
  free_err_info(e);
  close_backup_file(4, d_, f);
  next();
  close_backup(b);
  EXPECT_TRUE(leaks().empty()) << ::testing::PrintToString(leaks());
  EXPECT_THROW(fakevelmar::script_export("no_such_export", {}), std::invalid_argument);
}

TEST_F(FakeVelmar, AllocMemWaitsWhileTheLimitIsUsedUp) {
  open();
  Backup* b = backup(1);  // MiB
  alloc_mem(40, d_, b, 800 << 10);
  Value first = next();
  alloc_mem(41, d_, b, 500 << 10);
  uint64_t len = 9;
  ASSERT_EQ(ipc_channel_len(d_, &len), 0);
  EXPECT_EQ(len, 0u);  // held back: 800 KiB + 500 KiB > 1 MiB
  free_mem(b, first.buf);  // giving the buffer back lets the second answer go
  Value second = next();
  EXPECT_EQ(second.reqid, 41u);
  free_mem(b, second.buf);
  // Larger than the whole limit: refused at once, never held.
  alloc_mem(42, d_, b, 2 << 20);
  Value third = next();
  ASSERT_NE(third.err_ptr, nullptr);
  EXPECT_EQ(third.err_ptr->code, 100103);
  free_err_info(third.err_ptr);
  close_backup(b);
}

TEST(FakeVelmarScript, MalformedJsonAndUnknownNamesAreRefusedClearly) {
  const std::string path = ::testing::TempDir() + "fakevelmar_script.json";
  struct Row {
    const char* json;
    const char* error;
  };
  const Row rows[] = {
      {"{\"exports\": ", "is not valid JSON"},
      {"{\"exports\": {\"nope\": {}}}", "unknown export 'nope'"},
      {"{\"exports\": {\"start_backup\": {\"colour\": 1}}}", "exports.start_backup: unknown field 'colour'"},
      {"{\"exports\": {\"start_backup\": {\"fields\": {\"x\": 1}}}}", "exports.start_backup.fields: unknown field 'x'"},
      {"{\"other\": {}}", "unknown top-level entry 'other'"},
  };
  for (const auto& r : rows) {
    std::ofstream(path) << r.json;
    try {
      fakevelmar::load_script_file(path);
      ADD_FAILURE() << r.json;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(r.error)) << r.json;
    }
  }
  std::ofstream(path) << R"({"exports": {"start_backup": {"error": {"code": 100002, "message": "m"}}}})";
  EXPECT_NO_THROW(fakevelmar::load_script_file(path));
  fakevelmar::reset();
  std::remove(path.c_str());
}

TEST_F(FakeVelmar, BackupModelKeepsAttributesChecksumsAndCounters) {
  open();
  Backup* b = backup();
  fakevelmar::set_cset_page_size(1);
  auto* m = new_string_vec_map();
  Buffer v = alloc_buf(2);
  std::memcpy(v.ptr, "v1", 2);
  add_vec_in_string_vec_map(m, "a", v);
  set_cset_attr(2, d_, b, m);
  next();
  fakevelmar::set_cset_attr_value("b", "v2");
  EXPECT_EQ(fakevelmar::cset_attrs(), (std::map<std::string, std::string>{{"a", "v1"}, {"b", "v2"}}));
  auto* names = new_str_vec();
  add_str_to_vec(names, "a");
  add_str_to_vec(names, "b");
  get_cset_attr(3, d_, b, names, "");
  Value page = next();
  ASSERT_EQ(page.paginated_attr_vec.elements.len, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page.paginated_attr_vec.next_page_token.ptr),
                        page.paginated_attr_vec.next_page_token.len),
            "1");
  backup_free_paginated_attr_vec(page.paginated_attr_vec);

  ChecksumObj* c = get_new_checksum_obj("SHA-1");
  update_checksum_buf(4, d_, b, c, 3, reinterpret_cast<const uint8_t*>("abc"));
  EXPECT_EQ(next().updated_cksumbuf_len, 3u);
  finish_checksum_obj(5, d_, c);
  Value sum = next();
  ASSERT_EQ(sum.buf.len, 20u);
  EXPECT_EQ(sum.buf.ptr[0], 0xa9);  // SHA-1("abc") = a9993e36...
  free_buffer(sum.buf);

  ::BackupStats st{};
  st.bag_count = 7;
  fakevelmar::set_backup_stats(st, {{"Dedup", 1}}, {"en0"});
  BackupStats* got = get_backup_stats(b);
  EXPECT_EQ(got->bag_count, 7u);
  free_backup_stats(got);
  auto* probe = backup_get_probe_deduped_sync_method_map(b);
  ASSERT_EQ(probe->len, 1u);
  free_probe_deduped_sync_method_map(probe);
  auto* ifaces = get_inuse_interfaces_stats(b);
  ASSERT_EQ(ifaces->len, 1u);
  free_inuse_interfaces_stats(ifaces);

  fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  get_max_small_attr_size(b);  // before any start_backup
  EXPECT_THAT(fakevelmar::reports(), ElementsAre(HasSubstr("get_max_small_attr_size before")));
  close_backup(b);
  EXPECT_TRUE(leaks().empty()) << ::testing::PrintToString(leaks());
}

}  // namespace
