// Parameter fills against the fake libvelmar's journal and ledger.

#include "lumarc/params.h"
#include "lumarc/fake_providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control.h"
#include "lumarc/lumarc_error.h"

namespace lumarc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Ntlm = lumarc::testing::MemNtlm;
using Kerb = lumarc::testing::MemKerb;

// Export names from the journal, without the fake's own dispatcher traffic.
std::vector<std::string> calls() {
  std::vector<std::string> out;
  for (const auto& e : fakevelmar::journal())
    if (e.export_name != "get_response" && e.export_name != "ipc_channel_len") out.push_back(e.export_name);
  return out;
}

std::string args(const std::string& name) {
  auto j = fakevelmar::journal_of(name);
  return j.empty() ? std::string("<not called>") : j.back().args;
}

class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  }
  void TearDown() override {
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_THAT(fakevelmar::leaks(), IsEmpty());
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  static BackupParams backup() {
    BackupParams p;
    p.Host = "https://127.0.0.1:1";
    p.StorageID = 4;
    p.CSetID = 5;
    p.Session = {"refresh-secret", "sid"};
    p.TenantID = "tenant";
    p.WorkloadType = 11;
    p.JobID = 77;
    return p;
  }
};

TEST_F(Params, BackupFillOrder) {
  auto p = backup();
  p.Proxy.Proxies = {{"http", "p1:3128", "u", "pw-secret", true}, {"socks5", "p2:1080", "", "", false}};
  p.Proxy.allowWithoutProxy = true;
  p.Proxy.ntlmAuthInt = std::make_shared<Ntlm>();
  p.Proxy.kerbAuthInt = std::make_shared<Kerb>();
  p.NetworkParams = {{"eth9"}, {}, true, 30, true};
  p.BWLimit = 8;
  p.BWLimitUnit = MegaBitsPerSecond;
  {
    auto f = fillBackupParams(p);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_TRUE(f->Token);
  }
  EXPECT_THAT(calls(),
              ElementsAreArray<std::string>(
                  {"new_session", "new_backup_params", "add_backup_proxy", "add_backup_proxy",
                   "set_allow_without_proxy_bkp", "set_token_auth_supported_bkp", "new_str_vec", "add_str_to_vec",
                   "new_str_vec", "set_nwfilter_params", "set_ssl_insecure", "set_kw_ssl_insecure",
                   "set_abort_on_api_error", "set_skip_blob_hcache", "set_mem_limit", "set_failed_op_limit",
                   "set_io_threads", "set_cpu_threads", "set_blocking_threads", "set_bw_limit", "set_kw_bw_limit",
                   "set_network_timeouts", "set_window_expiry", "set_buffer_alignment", "set_data_limit",
                   "set_meta_retry_info", "set_data_retry_info", "free_proxy_auth_handler",
                   "free_backup_params"}));
  EXPECT_THAT(args("new_backup_params"), HasSubstr("storage_id=4, cset_id=5"));
  EXPECT_THAT(args("new_backup_params"), HasSubstr("workload_type=\"endpoint\""));
  EXPECT_THAT(args("set_bw_limit"), HasSubstr("bw_limit=1048576"));
}

TEST_F(Params, ReadRestoreCacheAndNetworkCheckFillOrders) {
  ReadParams r;
  r.Host = "h";
  r.Session = {"t", "s"};
  r.SnapshotID = "snap";
  r.TenantID = "tenant";
  r.Proxy.ntlmAuthInt = std::make_shared<Ntlm>();  // one provider: no token authentication
  {
    auto f = fillReadParams(r);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_FALSE(f->Token);
  }
  EXPECT_THAT(calls(), ElementsAreArray<std::string>(
                           {"new_session", "new_read_params", "set_restore_ssl_insecure",
                            "set_restore_kw_ssl_insecure", "set_restore_network_timeouts", "set_restore_mem_limit",
                            "set_restore_io_threads", "set_restore_cpu_threads", "set_restore_blocking_threads",
                            "set_restore_bw_limit", "set_restore_buffer_alignment", "set_restore_meta_retry_info",
                            "set_restore_data_retry_info", "set_read_data_limit", "set_read_file_limit",
                            "set_read_file_weight_factor", "free_read_params"}));
  EXPECT_THAT(args("new_read_params"), HasSubstr("snapshot_id=\"snap\""));

  fakevelmar::reset();
  NetworkCheckParams n;
  n.Host = "h";
  n.TargetStores = {{"https://a", "s3"}, {"https://b", "azure"}};
  n.ConnectTimeout = 1;
  {
    auto f = fillNetworkCheckParams(n);
    ASSERT_TRUE(f.ok());
  }
  EXPECT_THAT(calls(), ElementsAre("new_network_check_params", "network_check_add_target_store_url",
                                   "network_check_add_target_store_url", "network_check_set_ssl_insecure",
                                   "network_check_set_network_timeouts", "network_check_set_retry_info",
                                   "free_network_check_params"));
  EXPECT_THAT(args("network_check_set_network_timeouts"), HasSubstr("=1, "));
  EXPECT_THAT(args("network_check_set_network_timeouts"), HasSubstr("=3600000, "));
  EXPECT_THAT(args("network_check_set_network_timeouts"), HasSubstr("=600000"));

  // Empty restore lists make no call; the object goes to init_restore, which takes it.
  fakevelmar::reset();
  RestoreParams rp;
  rp.CheckpointPath = "/ck";
  auto f = fillRestoreParams(rp);
  ASSERT_TRUE(f.ok());
  EXPECT_THAT(calls(), ElementsAre("new_restore_params", "set_download_meta_worker_count",
                                   "set_download_meta_max_size", "set_exclude_quarantined", "set_ordered_restore",
                                   "set_checkpoint_mode", "set_restore_containers",
                                   "set_checkpoint_after_container"));
  auto c = fillCacheParams({1, 2, 3});
  ASSERT_TRUE(c.ok());
  EXPECT_THAT(args("new_cache_params"), HasSubstr("meta_ahead_count=1, cache_entries=2, read_ahead_count=3"));
  // Both go to their opening calls on a read session.
  auto* d = static_cast<::Dispatcher*>(nullptr);
  ASSERT_EQ(new_dispatcher(1, 1, 8, &d, 1, "restore"), 0);
  auto* rdp = new_read_params("h", 1, 1, "s", new_session("s", "t"), "t", 1, "fs");
  new_read(1, d, rdp);
  free_read_params(rdp);
  Value v{};
  ASSERT_EQ(get_response(d, &v), 0);
  init_restore(2, d, v.read_ptr, f->Take());
  init_cache(3, d, v.read_ptr, c->Take());
  for (int i = 0; i < 2; ++i) {
    Value a{};
    ASSERT_EQ(get_response(d, &a), 0);
    if (a.restore_ptr) close_restore(4, d, a.restore_ptr);
    if (a.cached_read_ptr) close_cached_read(5, d, a.cached_read_ptr);
  }
  close_read(v.read_ptr);
  shutdown_dispatcher(d);
  for (Value a{}; get_response(d, &a) == 0 && !a.dispatcher_shutdown; a = Value{}) {
  }
  close_dispatcher(d);
}

TEST_F(Params, TimeoutsAndRates) {
  auto t = getNetworkTimeoutsWithDefaults(0, 0, 0);
  EXPECT_EQ(t.Connect, 300000u);
  EXPECT_EQ(t.Meta, 3600000u);
  EXPECT_EQ(t.Data, 600000u);
  t = getNetworkTimeoutsWithDefaults(1, 1, 1);
  EXPECT_EQ(t.Connect + t.Meta + t.Data, 3u);

  struct Row {
    uint64_t limit;
    DataRate unit;
    uint64_t want;
  };
  const Row rows[] = {
      {8, MegaBitsPerSecond, 1048576},
      {3, MegaBytesPerSecond, 3 * 1048576},
      {5, KiloBytesPerSecond, 5120},
      {12345, BytesPerSecond, 12345},
      {9, 7, 0},
      {9, -1, 0},
      {uint64_t{1} << 50, MegaBytesPerSecond, UINT64_MAX},
      {uint64_t{1} << 50, MegaBitsPerSecond, UINT64_MAX},
  };
  for (const auto& r : rows)
    EXPECT_EQ(getBWLimitInBytesPerSecond(r.limit, r.unit), r.want) << r.limit << " unit " << int(r.unit);
}

TEST_F(Params, UnsupportedWorkloadMakesNothing) {
  for (WorkloadType w : {WorkloadType{30}, WorkloadType{-1}}) {
    auto p = backup();
    p.WorkloadType = w;
    auto f = fillBackupParams(p);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Text(), "unsupported workload type");
    EXPECT_EQ(kit::As<LumarcError>(f.error())->Errcode(), 400);
    ReadParams r;
    r.WorkloadType = w;
    EXPECT_FALSE(fillReadParams(r).ok());
  }
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(*WorkloadTypeString(29), "powerautomate");
  EXPECT_EQ(*WorkloadTypeString(0), "fs");
}

TEST_F(Params, FailuresNameTheObjectAndReleaseIt) {
  // A tenant id that is not UTF-8: the engine makes no parameter record.
  auto p = backup();
  p.TenantID = "t\xff";
  auto f = fillBackupParams(p);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Text(), "Error creating new BackupParams");
  EXPECT_TRUE(kit::As<LumarcError>(f.error())->IsAbortHint());

  ReadParams r;
  r.TenantID = "t\xff";
  auto rf = fillReadParams(r);
  ASSERT_FALSE(rf.ok());
  EXPECT_EQ(rf.error().Text(), "Error creating new ReadParams");

  // A refused proxy password after the record exists: the record still goes back,
  // and the secret is not in the error.
  fakevelmar::reset();
  p = backup();
  p.Proxy.Proxies = {{"http", "p", "u", std::string("pw\0x", 4), true}};
  auto f2 = fillBackupParams(p);
  ASSERT_FALSE(f2.ok());
  EXPECT_EQ(f2.error().Text(), "proxy password holds a zero byte");
  EXPECT_EQ(fakevelmar::journal_of("free_backup_params").size(), 1u);
  EXPECT_THAT(fakevelmar::journal_of("add_backup_proxy"), IsEmpty());

  // A restore text with a zero byte is refused before any object is made.
  fakevelmar::reset();
  RestoreParams rp;
  rp.IncludeContainers = {std::string("c\0", 2)};
  EXPECT_FALSE(fillRestoreParams(rp).ok());
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(Params, OpenedSessionParamsAreReleasedAfterTheOpeningCall) {
  ::Dispatcher* raw = nullptr;
  ASSERT_EQ(new_dispatcher(1, 1, 8, &raw, 1, "backup"), 0);
  lumarc_sys::Dispatcher d(raw);
  {
    auto f = fillBackupParams(backup());
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(lumarc_sys::NewBackup(1, d, f->Params));
  }
  auto j = calls();
  auto opened = std::find(j.begin(), j.end(), "new_backup");
  ASSERT_NE(opened, j.end());
  EXPECT_EQ(*(opened + 1), "free_backup_params");
  auto [v, err] = d.Response();
  ASSERT_FALSE(err);
  close_backup(v.Backup());
  d.Shutdown();
  while (!d.Response().first.IsDispatcherShutdown()) {
  }
  d.Close();
}

}  // namespace
}  // namespace lumarc

namespace lumarc {
namespace {

TEST(EngineLog, SinksAreBuiltInOrderAndConsumed) {
  struct Row {
    const char* name;
    Logger logger;
    std::vector<std::string> calls;  // exports in order; empty when refused
    const char* error;               // "" for none
    const char* args;                // what the last export shows
  };
  Logger daily = NewFileLogger("/var/log", "velmar", "engine.log", NewDailyRolling());
  Logger sized = NewFileLogger("/var/log", "velmar", "engine.log", NewSizeRolling(64, 5));
  Logger wrongRolling = daily;
  std::get<fileLogger>(wrongRolling.Record).rollingType.Kind = rollingTypeEnum::sizerolling;
  Logger wrongDaily = daily;
  std::get<fileLogger>(wrongDaily.Record).rollingType = {rollingTypeEnum::dailyrolling, sizeRolling{1, 1}};
  Logger wrongFile = NewStdoutLogger();
  wrongFile.Kind = loggerTypeEnum::filelogger;
  Logger unknown = NewStdoutLogger();
  unknown.Kind = static_cast<loggerTypeEnum>(7);
  Logger zeroSize = NewFileLogger("/l", "f", "e.log", NewSizeRolling(0, 3));
  Logger zeroByte = NewFileLogger(std::string("/l\0x", 4), "f", "e.log", NewDailyRolling());
  const Row rows[] = {
      {"stdout", NewStdoutLogger(), {"get_stdout_logger", "init_logger"}, "", "filter_ptr=\"info\", use_local_time=true"},
      {"daily file", daily, {"get_daily_rolling", "get_file_logger", "init_logger"}, "",
       "log_base_path=\"/var/log\", log_folder_name=\"velmar\", log_file_name=\"engine.log\""},
      {"sized file", sized, {"get_size_rolling", "get_file_logger", "init_logger"}, "", "size=64, max_files=5"},
      {"size kind holding a daily record", wrongRolling, {}, "getLogger: typecast to sizeRolling failed", ""},
      {"daily kind holding a size record", wrongDaily, {}, "getLogger: typecast to dailyRolling failed", ""},
      {"file kind holding stdout", wrongFile, {}, "getLogger: typecast to fileLogger failed", ""},
      {"unknown kind", unknown, {}, "getLogger: Error creating loggerType", ""},
      {"rotation size 0 would stop the engine", zeroSize, {}, "log rotation size must be above 0 MiB", ""},
      {"zero byte in a path", zeroByte, {}, "log file path holds a zero byte", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    auto err = initEngineLog(r.logger, {"info", true});
    if (*r.error == '\0') {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), r.error);
      EXPECT_EQ(kit::As<LumarcError>(err)->Errcode(), ErrLumarcClient);
      EXPECT_TRUE(kit::As<LumarcError>(err)->IsAbortHint());
    }
    EXPECT_EQ(calls(), r.calls);
    if (!r.calls.empty() && *r.args) {
      bool seen = false;
      for (const auto& c : r.calls) seen |= args(c).find(r.args) != std::string::npos;
      EXPECT_TRUE(seen) << r.args;
    }
    EXPECT_THAT(fakevelmar::leaks(), IsEmpty());  // rolling and sink were taken over
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
  }
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
}

TEST(EngineLog, AnEngineRefusalIsTheEnginesError) {
  fakevelmar::reset();
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  fakevelmar::Script refused;
  refused.error = fakevelmar::EngineError{400, "cannot open log folder", true};
  fakevelmar::script_export("init_logger", refused);
  auto err = initEngineLog(NewStdoutLogger(), {"debug", false});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("cannot open log folder"));
  EXPECT_EQ(kit::As<LumarcError>(err)->Errcode(), 400);
  EXPECT_TRUE(kit::As<LumarcError>(err)->IsAbortHint());
  EXPECT_EQ(fakevelmar::journal_of("free_err_info").size(), 1u);
  EXPECT_THAT(fakevelmar::leaks(), IsEmpty());
  EXPECT_THAT(fakevelmar::reports(), IsEmpty());
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
}

}  // namespace
}  // namespace lumarc
