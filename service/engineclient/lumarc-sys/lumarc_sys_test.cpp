// The binding against the fake libvelmar: the journal shows each export with
// its arguments in order, the ledger shows every engine object given back.

#include "lumarc-sys/lumarc_sys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "control.h"

namespace lumarc_sys {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const LumarcErr* asErr(const kit::Error& e) { return kit::As<LumarcErr>(e); }

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    auto d = NewDispatcher(1, 2, 16, 7, "test");
    ASSERT_TRUE(d.ok());
    d_ = std::move(*d);
  }
  void TearDown() override {
    if (d_) {
      d_.Shutdown();
      while (true) {
        auto [v, err] = d_.Response();
        if (err || v.IsDispatcherShutdown()) break;
      }
      d_.Close();
    }
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  Value next() {
    auto [v, err] = d_.Response();
    EXPECT_FALSE(err) << err.Text();
    return v;
  }
  Backup backup() {
    auto* bp = new_backup_params("https://127.0.0.1:1", 1, 2, new_session("s", "t"), "tenant", 3, "Dedup");
    new_backup(1, d_.get(), bp);
    free_backup_params(bp);
    return Backup(next().Backup());
  }
  static std::string lastArgs(const std::string& name) {
    auto j = fakevelmar::journal_of(name);
    return j.empty() ? std::string("<not called>") : j.back().args;
  }
  Dispatcher d_;
};

TEST_F(Binding, WrappersPassTheirArgumentsInTheExportsOrder) {
  Backup b = backup();
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* exportName;
    const char* args;  // the journal's text from the first argument after the session
  };
  FileStat st{.DuSize = 4096, .Mtime = -5, .Size = 10, .PrevDusize = 0, .PrevMtime = 0, .PrevSize = 0,
              .StatAttr = "sa"};
  const Row rows[] = {
      {"start", [&] { b.Start(11, d_); }, "start_backup", "reqid=11"},
      {"end", [&] { b.End(12, d_, -1); }, "end_session", "state=-1"},
      {"alloc", [&] { b.AllocMem(13, d_, 65536); }, "alloc_mem", "mem_size=65536"},
      {"start file",
       [&] { ASSERT_FALSE(b.StartFile(14, d_, "/a/b", st, "Dedup")); },
       "start_file", "path=\"/a/b\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.call();
    EXPECT_THAT(lastArgs(r.exportName), HasSubstr(r.args));
    Value v = next();
    if (v.Raw().start_snap_ptr) b.FreeStartSnapShotInfo(v.Raw().start_snap_ptr);
    if (v.Raw().file_ptr) BackupFile(v.Raw().file_ptr).Close(100, d_), next();
    if (std::string(r.exportName) == "alloc_mem") b.FreeMem(v.Raw().buf);
  }
  EXPECT_THAT(lastArgs("start_file"), HasSubstr("sync_method=\"Dedup\""));
  EXPECT_THAT(lastArgs("new_file_stat"), HasSubstr("dusize=4096, mtime=-5, size=10"));
  b.Close();
  EXPECT_FALSE(b);
  auto live = fakevelmar::leaks();
  ASSERT_EQ(live.size(), 1u) << ::testing::PrintToString(live);  // the fixture's dispatcher
  EXPECT_THAT(live[0], HasSubstr("Dispatcher"));
}

TEST_F(Binding, BuildersKeepOrderAndCheckEveryTextFirst) {
  auto v = NewStrVec({"x", "y"});
  ASSERT_TRUE(v.ok());
  auto adds = fakevelmar::journal_of("add_str_to_vec");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_THAT(adds[0].args, HasSubstr("\"x\""));
  EXPECT_THAT(adds[1].args, HasSubstr("\"y\""));
  // The list goes to an export that takes it over.
  auto* bp = new_backup_params("u", 1, 1, new_session("s", "t"), "t", 1, "Dedup");
  set_nwfilter_params(bp, *v, new_str_vec(), false, 0);
  free_backup_params(bp);

  size_t before = fakevelmar::journal_of("new_str_vec").size();
  auto bad = NewStrVec({"ok", std::string("a\0b", 3)});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(asErr(bad.error())->Errcode, 400);
  EXPECT_FALSE(asErr(bad.error())->AbortHint);  // only the item fails
  EXPECT_EQ(fakevelmar::journal_of("new_str_vec").size(), before);  // nothing made

  auto m = NewStringVecMap({{"q", std::string("\x00\x01", 2)}, {std::string("k\0", 2), "v"}});
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(fakevelmar::journal_of("new_string_vec_map"), IsEmpty());
  auto live = fakevelmar::leaks();
  EXPECT_EQ(live.size(), 1u) << ::testing::PrintToString(live);
}

TEST_F(Binding, TextsAreRefusedWithAZeroByteAndPathsPassByteExact) {
  auto bad = CText::Make(std::string("/a/b\0c", 6), "path", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "path holds a zero byte");
  auto session = CText::Make(std::string("tok\0en", 6), "refresh token", true);
  ASSERT_FALSE(session.ok());
  EXPECT_TRUE(asErr(session.error())->AbortHint);
  EXPECT_EQ(session.error().Text(), "refresh token holds a zero byte");  // never the secret itself

  Backup b = backup();
  const std::string latin1 = "/d\xE9j\xE0";  // not UTF-8
  ASSERT_FALSE(b.StartFile(5, d_, latin1, FileStat{}, "Dedup"));
  EXPECT_THAT(lastArgs("start_file"), HasSubstr("path=\"/d\\xE9j\\xE0\""));
  Value v = next();
  EXPECT_FALSE(FromErrinfo(v.ErrInfo()));
  BackupFile(v.BackupFile()).Close(6, d_);
  next();
  b.Close();
}

TEST_F(Binding, BuffersAndViews) {
  // Length 0 gives empty views whatever the pointer.
  uint8_t junk[4] = {1, 2, 3, 4};
  CBuffer z{junk, 0, 4, 1};
  EXPECT_TRUE(Slice(z).empty());
  EXPECT_EQ(GetString(z), "");
  EXPECT_TRUE(SliceCopy(z).empty());
  EXPECT_TRUE(BufferOK(CBuffer{nullptr, 0, 0, 1}));
  EXPECT_FALSE(BufferOK(CBuffer{nullptr, 3, 3, 1}));
  EXPECT_FALSE(BufferOK(CBuffer{junk, 5, 4, 1}));
  EXPECT_FALSE(BufferOK(CBuffer{junk, kMaxView + 1, ~uint64_t{0}, 1}));

  // GetBuffer of nothing still asks the engine, for length 0.
  auto e = GetBuffer(std::string_view());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->len, 0u);
  EXPECT_THAT(lastArgs("alloc_buf"), HasSubstr("len=0"));
  free_buffer(*e);

  auto g = GetBuffer(std::string_view("hello"));
  ASSERT_TRUE(g.ok());
  Buffer buf(*g);
  EXPECT_EQ(buf.GetString(), "hello");
  // Above the capacity is refused and the length kept.
  EXPECT_TRUE(buf.SetLen(buf.Cap() + 1));
  EXPECT_EQ(buf.Len(), 5u);
  EXPECT_FALSE(buf.SetLen(2));
  EXPECT_EQ(buf.GetString(), "he");
  free_buffer(*g);

  // A short answer is refused and given back.
  fakevelmar::Script shortAnswer;
  shortAnswer.fields["len"] = "3";
  fakevelmar::script_export("alloc_buf", shortAnswer);
  auto s = GetBuffer(std::string_view("whole file"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(asErr(s.error())->Errcode, 400);
  EXPECT_EQ(fakevelmar::journal_of("free_buffer").size(), 3u);
  EXPECT_EQ(fakevelmar::leaks().size(), 1u) << ::testing::PrintToString(fakevelmar::leaks());
}

TEST_F(Binding, BrokenRecordArrivesAsAnErrorAndIsStillReleasable) {
  fakevelmar::Script broken;
  broken.fields["buf"] = "name";
  broken.fields["buf_len"] = "99";  // beyond its capacity of 4
  fakevelmar::script_export("get_hcache_file_name", broken);
  Backup b = backup();
  get_hcache_file_name(3, d_.get(), b.get(), "/p");
  auto [v, err] = d_.Response();
  ASSERT_TRUE(err);
  EXPECT_EQ(asErr(err)->Errcode, 400);
  ReleaseValue(v.Raw());
  b.Close();
  EXPECT_EQ(fakevelmar::leaks().size(), 1u) << ::testing::PrintToString(fakevelmar::leaks());
}

TEST(BindingErrors, Conversions) {
  EXPECT_FALSE(FromErrcode(0));
  auto e = FromErrcode(-7);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Lumarc error: -7");
  EXPECT_TRUE(asErr(e)->AbortHint);

  char msg[] = "Error { kind: Network }";
  struct Row {
    const char* name;
    ErrInfo info;
    bool isErr;
    int64_t code;
    std::string text;
    bool hint;
  };
  const Row rows[] = {
      {"code 0 with a message", {0, {reinterpret_cast<uint8_t*>(msg), 5, 24, 1}, true}, false, 0, "", false},
      {"engine code", {100095, {reinterpret_cast<uint8_t*>(msg), 23, 24, 1}, false}, true, 100095, msg, false},
      {"abort hint", {100031, {nullptr, 0, 0, 1}, true}, true, 100031, "", true},
      {"broken message", {100033, {nullptr, 4, 4, 1}, false}, true, 100033, "Lumarc error: 100033", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto err = FromErrinfo(&r.info);
    ASSERT_EQ(static_cast<bool>(err), r.isErr);
    if (!err) continue;
    EXPECT_EQ(asErr(err)->Errcode, r.code);
    EXPECT_EQ(err.Text(), r.text);
    EXPECT_EQ(asErr(err)->AbortHint, r.hint);
  }
  EXPECT_FALSE(FromErrinfo(nullptr));
  auto p = GetParamError("Error creating new BackupParams", 400);
  EXPECT_EQ(p.Text(), "Error creating new BackupParams");
  EXPECT_TRUE(asErr(p)->AbortHint);
  EXPECT_THAT(ListObjectsRefused("ListObjectsV2").Text(), HasSubstr("not supported"));
}

TEST_F(Binding, IpcChannelLenAndEmptyHandle) {
  Dispatcher none;
  size_t calls = fakevelmar::journal_of("ipc_channel_len").size();
  EXPECT_EQ(none.IpcChannelLen(), 0u);
  EXPECT_EQ(fakevelmar::journal_of("ipc_channel_len").size(), calls);
  EXPECT_EQ(d_.IpcChannelLen(), 0u);
  EXPECT_THAT(fakevelmar::journal_of("new_dispatcher").back().args,
              HasSubstr("io_threads=1, blocking_threads=2, cap=16, job_id=7, operation=\"test\""));
}

TEST_F(Binding, FailingGetResponseGivesTheCodeError) {
  fakevelmar::fail_get_response(1);
  auto [v, err] = d_.Response();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Lumarc error: -1");
  EXPECT_EQ(asErr(err)->Errcode, -1);
}

}  // namespace
}  // namespace lumarc_sys
