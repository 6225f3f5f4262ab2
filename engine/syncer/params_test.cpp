#include <gtest/gtest.h>

#include "infra/test_util.h"
#include "syncer/bkp/params.h"
#include "syncer/hcache_type.h"
#include "syncer/proxy.h"
#include "syncer/workload.h"

namespace syncer {
namespace {

TEST(WorkloadType, ParsesExactTextsOnly) {
  const char* texts[] = {"fs",        "nas",        "vmware",     "sql",        "oracle",      "oraclesbt",
                         "hyperv",    "ahv",        "ec2",        "saphana",    "azurevm",     "endpoint",
                         "azuresql",  "azureblob",  "awss3",      "sharepoint", "onedrive",    "azurefiles",
                         "proxmox",   "activedirectory", "powerbi", "awsefs",   "powerapps",   "awsebs",
                         "exchange",  "shareddrive", "openstack", "fsxwfs",     "m365agents",  "powerautomate"};
  static_assert(std::size(texts) == kWorkloadTypes - 1);
  for (size_t i = 0; i < std::size(texts); ++i) {
    auto w = workload_from_str(texts[i]);
    EXPECT_EQ(static_cast<size_t>(w), i) << texts[i];
    EXPECT_EQ(to_string(w), texts[i]);
  }
  for (const char* bad : {"FS", "Fs", " fs", "invalid", "", "fs "})
    EXPECT_EQ(workload_from_str(bad), WorkloadType::Invalid) << bad;
  EXPECT_EQ(debug_name(WorkloadType::VMWare), "VMWare");
  EXPECT_EQ(to_string(WorkloadType::VMWare), "vmware");
  EXPECT_EQ(to_string(WorkloadType::Invalid), "invalid");
}

TEST(Proxy, DebugFormsHideCredentials) {
  Proxy p;
  p.add_proxyinfo({"HTTP", "10.0.0.1:3128", qnspec::SecretString("alice"), qnspec::SecretString("pw1"), true});
  EXPECT_EQ(p.debug(),
            "Proxy { proxy_list: [ProxyInfo { proxy_type: \"HTTP\", address: \"10.0.0.1:3128\", user_name: "
            "\"SecretString\", password: \"SecretString\", is_auth: true }], allow_without_proxy: false, "
            "token_auth_sender: None }");
}

TEST(Proxy, SecondTokenQueueReplacesTheFirst) {
  infra::testing::LogCapture cap("info");
  Proxy p;
  auto first = p.set_token_auth_supported();
  ASSERT_TRUE(p.token_auth_sender());
  auto second = p.set_token_auth_supported();
  // The first queue lost its only sender: it reads as closed.
  auto rt = infra::testing::test_runtime();
  EXPECT_FALSE(infra::testing::block_on(rt, first.recv()));
  auto [tok, reply] = qnproxy::ProxyAuthToken::make(qnproxy::Tokentype::ntlm_negotiate(), "a:1");
  auto tx = *p.token_auth_sender();
  ASSERT_TRUE(tx.try_send(std::move(tok)));
  EXPECT_TRUE(second.try_recv());
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("ERROR syncer: Unexpectedly token_auth_sender already set op=\"set_token_auth_supported\""),
            std::string::npos)
      << lines[2];
}

TEST(Proxy, ConnectionLayerList) {
  using qnspec::SecretString;
  struct Case {
    const char* what;
    std::vector<ProxyInfo> proxies;
    bool allow_without;
    std::vector<std::string> kinds;  // "http", "socks4", "socks5", "none"
    std::vector<std::string> lines;  // log lines, by their tail
    bool fails;
  };
  const Case cases[] = {
      {"nothing configured", {}, false, {"none"}, {}, false},
      {"bad address skipped",
       {{"HTTP", "10.0.0.1:3128", SecretString("u"), SecretString("p"), true},
        {"socks5", "hostwithoutport", SecretString(), SecretString(), false}},
       false,
       {"http"},
       {"WARN syncer: Failed to convert address to TargetAddr hostwithoutport, Err = "},
       false},
      {"unknown type with fallback",
       {{"FTP", "10.0.0.1:21", SecretString(), SecretString(), false}},
       true,
       {"none"},
       {"WARN syncer: Failed to identify proxyType ftp"},
       false},
      {"socks4 keeps the user only",
       {{"socks4", "proxy.example:1080", SecretString("user4"), SecretString("pw4"), true}},
       false,
       {"socks4"},
       {},
       false},
      {"nothing usable",
       {{"gopher", "10.0.0.1:70", SecretString(), SecretString(), false}},
       false,
       {},
       {"WARN syncer: Failed to identify proxyType gopher",
        "ERROR syncer: Failed to use any provided proxy and operation without_proxy disabled. op=\"get_qnproxy_list\""},
       true},
  };
  for (const auto& c : cases) {
    infra::testing::LogCapture cap("info");
    Proxy p;
    for (const auto& i : c.proxies) p.add_proxyinfo(i);
    if (c.allow_without) p.set_allow_without_proxy();
    auto list = p.get_qnproxy_list();
    if (c.fails) {
      ASSERT_FALSE(list) << c.what;
      EXPECT_EQ(list.error().errcode(), 100039);
      EXPECT_TRUE(list.error().abort_hint());
    } else {
      ASSERT_TRUE(list) << c.what;
      std::vector<std::string> kinds;
      for (const auto& e : *list)
        kinds.push_back(e.http() ? "http" : e.socks4() ? "socks4" : e.socks5() ? "socks5" : "none");
      EXPECT_EQ(kinds, c.kinds) << c.what;
      for (const auto& e : *list) {
        if (e.socks4()) {
          EXPECT_EQ(e.socks4()->user.expose(), "user4");
        }
        EXPECT_EQ(e.debug().find("pw4"), std::string::npos);
      }
    }
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
  }
}

TEST(Proxy, EntriesCarryTheLatestTokenSender) {
  Proxy p;
  p.add_proxyinfo({"http", "10.0.0.1:3128", {}, {}, false});
  auto first = p.set_token_auth_supported();
  auto second = p.set_token_auth_supported();
  auto list = p.get_qnproxy_list();
  ASSERT_TRUE(list);
  ASSERT_TRUE((*list)[0].http()->token_sender);
  auto tx = *(*list)[0].http()->token_sender;
  auto [tok, reply] = qnproxy::ProxyAuthToken::make(qnproxy::Tokentype::ntlm_negotiate(), "a:1");
  ASSERT_TRUE(tx.try_send(std::move(tok)));
  EXPECT_TRUE(second.try_recv());
  EXPECT_FALSE(first.try_recv());
}

bkp::BackupParams make_params() {
  qnspec::session::Session s;
  s.refresh_token = qnspec::SecretString("refresh-secret");
  s.session_id = "sid";
  s.token_type = qnspec::session::TokenType::Access;
  return std::move(*bkp::BackupParams::new_("https://q", 1, 2, s, "tenant", 7, "endpoint"));
}

TEST(BackupParams, DefaultsAndWorkload) {
  auto p = make_params();
  EXPECT_EQ(p.io_threads, 1u);
  EXPECT_EQ(p.blocking_threads, 3u);
  EXPECT_EQ(p.cpu_threads, 1u);
  EXPECT_EQ(p.failed_op_limit, 524288u);
  EXPECT_EQ(p.buffer_alignment, 1u);
  EXPECT_EQ(p.workload_type, WorkloadType::EndPoint);
  EXPECT_FALSE(p.nw_filter);
  EXPECT_TRUE(p.proxy.proxy_list().empty());
  auto bad = bkp::BackupParams::new_("u", 1, 2, {}, "t", 1, "Endpoint");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().errcode(), 100064);
}

TEST(BackupParams, AlignmentValidation) {
  struct Case {
    uint64_t alignment;
    const char* error;  // null: valid
  };
  const Case cases[] = {{1, nullptr},
                        {2, nullptr},
                        {4096, nullptr},
                        {uint64_t(1) << 63, nullptr},
                        {3, "Invalid Read params. Error : Buffer Alignemnet should be multiple of 2"},
                        {6, "Invalid Read params. Error : Buffer Alignemnet should be multiple of 2"},
                        {12, "Invalid Read params. Error : Buffer Alignemnet should be multiple of 2"},
                        {0, "Invalid Read params. Error : Buffer Alignement can't be zero."}};
  for (const auto& c : cases) {
    auto p = make_params();
    p.buffer_alignment = c.alignment;
    auto r = p.validate();
    if (!c.error) {
      EXPECT_TRUE(r) << c.alignment;
    } else {
      ASSERT_FALSE(r) << c.alignment;
      EXPECT_EQ(r.error().errcode(), 100059);
      EXPECT_EQ(r.error().kind().to_string(), c.error);
    }
  }
}

TEST(BackupParams, CloneSharesTheTokenSenderAndWipeDropsIt) {
  auto rt = infra::testing::test_runtime();
  auto p = make_params();
  auto rx = p.proxy.set_token_auth_supported();
  auto copy = p.clone();
  p.wipe_secrets();
  EXPECT_TRUE(p.session.refresh_token.expose().empty());
  EXPECT_EQ(copy.session.refresh_token.expose(), "refresh-secret");
  EXPECT_FALSE(p.proxy.token_auth_sender());
  auto [tok, reply] = qnproxy::ProxyAuthToken::make(qnproxy::Tokentype::krb_negotiate(), "a:1");
  {
    auto tx = *copy.proxy.token_auth_sender();
    ASSERT_TRUE(tx.try_send(std::move(tok)));
  }
  EXPECT_TRUE(rx.try_recv());
  copy.wipe_secrets();
  EXPECT_FALSE(infra::testing::block_on(rt, rx.recv()));  // no sender left
}

TEST(BackupParams, DebugFormHasNoSecret) {
  auto p = make_params();
  p.proxy.add_proxyinfo({"socks5", "h:1", qnspec::SecretString("user-secret"), qnspec::SecretString("pw-secret"), true});
  p.set_nwfilter_params({"en0"}, {}, true, 5);
  auto d = p.debug();
  for (const char* secret : {"refresh-secret", "user-secret", "pw-secret"}) EXPECT_EQ(d.find(secret), std::string::npos);
  EXPECT_NE(d.find("workload_type: EndPoint"), std::string::npos) << d;
  EXPECT_NE(d.find("nw_filter: Some(NetworkFilterParams { nwblacklist: [\"en0\"], nwwhitelist: [], "
                   "unlisted_is_whitelist: true, ssid_detection_timeout: 5 })"),
            std::string::npos)
      << d;
}

TEST(AttrValue, EncryptMustBeTrueOrAbsent) {
  EXPECT_TRUE((AttrValue{{1}, std::nullopt}.validate("a")));
  EXPECT_TRUE((AttrValue{{1}, "true"}.validate("a")));
  for (const char* bad : {"TRUE", "false", "yes"}) {
    auto r = AttrValue{{1}, bad}.validate("a1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errcode(), 100035);
    EXPECT_EQ(r.error().kind().to_string(),
              std::string("UnexpectedInput Error: Unexpected Input: Got Wrong value of encrypt : ") + bad +
                  ", for attr_id : a1");
  }
}

TEST(HCacheType, DebugForms) {
  EXPECT_EQ(HCacheType::sqlite("/r").debug(), "SQLiteHCache { hc_root_dir: \"/r\" }");
  EXPECT_EQ(HCacheType::none().debug(), "NoHCache");
  EXPECT_EQ(HCacheType::cloud_sqlite("/w").debug(), "CloudSQLiteHC { work_dir: \"/w\" }");
}

}  // namespace
}  // namespace syncer
