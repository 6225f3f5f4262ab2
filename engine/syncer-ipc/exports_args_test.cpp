// Argument builders, session records, backup parameters and the proxy token
// exchange, called through the exported functions.

#include <velmar.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arg_objects.h"
#include "c_records.h"
#include "infra/test_util.h"
#include "proxy_auth.h"

namespace {

using infra::testing::block_on;
using infra::testing::LogCapture;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

Buffer bytes(std::string_view s) { return csyncer::buffer_from_bytes(s); }

Dispatcher* open_dispatcher() {
  Dispatcher* d = nullptr;
  EXPECT_EQ(new_dispatcher(4, 8, 20, &d, 1, "backup"), 0);
  return d;
}

void close(Dispatcher* d) {
  shutdown_dispatcher(d);
  for (;;) {
    Value v{};
    get_response(d, &v);
    if (v.reqid == 0) break;
  }
  close_dispatcher(d);
}

Value answer(Dispatcher* d) {
  Value v{};
  EXPECT_EQ(get_response(d, &v), 0);
  return v;
}

BackupParams* params(const char* workload = "endpoint") {
  return new_backup_params("https://q.example", 1, 2, new_session("sid", "refresh-secret"), "tenant", 9, workload);
}

// A token request put on the queue that set_token_auth_supported_bkp made.
qnproxy::TokenReplyReceiver push_request(BackupParams* p, qnproxy::Tokentype type, std::string address) {
  auto [tok, reply] = qnproxy::ProxyAuthToken::make(std::move(type), std::move(address));
  auto tx = *p->v.proxy.token_auth_sender();
  EXPECT_TRUE(tx.try_send(std::move(tok)));
  return std::move(reply);
}

TEST(ProxyTokenExchange, RoundTripThroughGetResponse) {
  LogCapture cap("debug");
  auto rt = infra::testing::test_runtime();
  auto* d = open_dispatcher();
  auto* p = params();
  auto* h = set_token_auth_supported_bkp(p);
  auto r1 = push_request(p, qnproxy::Tokentype::ntlm_challenge("ck-1", "chal-1"), "proxy:3128");
  auto r2 = push_request(p, qnproxy::Tokentype::ntlm_negotiate(), "proxy:3129");
  auto r3 = push_request(p, qnproxy::Tokentype::krb_negotiate(), "proxy:3130");

  get_auth_token(1, d, h);
  auto v1 = answer(d);
  EXPECT_EQ(v1.reqid, 1u);
  ASSERT_NE(v1.proxy_auth_token, nullptr);
  EXPECT_EQ(text_of(v1.proxy_auth_token->tokentype), "NTLMChallenge");
  EXPECT_EQ(text_of(v1.proxy_auth_token->challenge), "chal-1");
  EXPECT_EQ(text_of(v1.proxy_auth_token->cookie), "ck-1");
  EXPECT_EQ(text_of(v1.proxy_auth_token->address), "proxy:3128");
  get_auth_token(2, d, h);
  auto v2 = answer(d);
  ASSERT_NE(v2.proxy_auth_token, nullptr);
  EXPECT_EQ(text_of(v2.proxy_auth_token->tokentype), "NTLMNegotiate");
  // A negotiate request has neither challenge nor cookie.
  EXPECT_EQ(v2.proxy_auth_token->challenge.ptr, nullptr);
  EXPECT_EQ(v2.proxy_auth_token->challenge.len, 0u);
  EXPECT_EQ(v2.proxy_auth_token->challenge.cap, 0u);
  EXPECT_EQ(v2.proxy_auth_token->challenge.alignment, 1u);
  EXPECT_EQ(text_of(v2.proxy_auth_token->cookie), "");

  set_auth_token(3, d, h, v1.proxy_auth_token, "cookie-a", "response-a", "gss-a");
  EXPECT_EQ(answer(d).reqid, 3u);
  auto got = block_on(rt, r1.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cookie, "cookie-a");
  EXPECT_EQ(got->response_token, "response-a");
  EXPECT_EQ(got->gssapi_token, "gss-a");

  // The connection of the second request stopped waiting: the answer still succeeds, with a warning.
  { auto gone = std::move(r2); }
  set_auth_token(4, d, h, v2.proxy_auth_token, "", "response-b", "");
  auto v4 = answer(d);
  EXPECT_EQ(v4.reqid, 4u);
  EXPECT_EQ(v4.err_ptr, nullptr);

  auto lines = cap.lines();
  bool warned = false;
  for (const auto& l : lines) {
    warned |= l.find("WARN ") != std::string::npos && l.find("qnproxy: Issue sending the agent token to Client") != std::string::npos;
    for (const char* secret : {"refresh-secret", "cookie-a", "response-a", "gss-a", "ck-1"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(r3.try_recv().error() == infra::sync::oneshot::RecvError::Empty);  // the third stays queued
  free_proxy_auth_handler(h);
  free_backup_params(p);
  close(d);
}

TEST(ProxyTokenExchange, ReleasedParametersCloseTheQueue) {
  auto* d = open_dispatcher();
  auto* p = params();
  auto* h = set_token_auth_supported_bkp(p);
  get_auth_token(1, d, h);  // waits for a request
  free_backup_params(p);     // the last sender goes
  auto v = answer(d);
  ASSERT_NE(v.err_ptr, nullptr);
  EXPECT_EQ(v.err_ptr->code, 100001);
  EXPECT_NE(text_of(v.err_ptr->msg).find("Unknown error ProxyAuthToken Channel dropped."), std::string::npos);
  free_err_info(v.err_ptr);
  free_proxy_auth_handler(h);
  close(d);
}

TEST(ProxyTokenExchange, SecondHandlerTakesOverTheRequests) {
  auto* d = open_dispatcher();
  auto* p = params();
  auto* first = set_token_auth_supported_bkp(p);
  auto* second = set_token_auth_supported_bkp(p);
  auto r = push_request(p, qnproxy::Tokentype::krb_negotiate(), "p:1");
  get_auth_token(1, d, first);  // its queue lost its sender: closed, nothing to take
  auto v1 = answer(d);
  ASSERT_NE(v1.err_ptr, nullptr);
  EXPECT_EQ(v1.err_ptr->code, 100001);
  free_err_info(v1.err_ptr);
  get_auth_token(2, d, second);
  auto v2 = answer(d);
  ASSERT_NE(v2.proxy_auth_token, nullptr);
  EXPECT_EQ(text_of(v2.proxy_auth_token->tokentype), "KRBNegotiate");
  set_auth_token(3, d, second, v2.proxy_auth_token, "", "t", "");
  EXPECT_EQ(answer(d).reqid, 3u);
  free_proxy_auth_handler(first);
  free_proxy_auth_handler(second);
  free_backup_params(p);
  close(d);
}

TEST(ProxyTokenExchange, RefusedAnswerTextFailsTheRequestAndAnswers100035) {
  auto rt = infra::testing::test_runtime();
  LogCapture cap("debug");
  auto* d = open_dispatcher();
  auto* p = params();
  auto* h = set_token_auth_supported_bkp(p);
  auto r = push_request(p, qnproxy::Tokentype::ntlm_negotiate(), "p:1");
  get_auth_token(1, d, h);
  auto v = answer(d);
  ASSERT_NE(v.proxy_auth_token, nullptr);
  set_auth_token(2, d, h, v.proxy_auth_token, "", "secret\xff\xfe", "");
  auto v2 = answer(d);
  EXPECT_EQ(v2.reqid, 2u);
  ASSERT_NE(v2.err_ptr, nullptr);
  EXPECT_EQ(v2.err_ptr->code, 100035);
  EXPECT_NE(text_of(v2.err_ptr->msg).find("UnexpectedInput Error: response_token_ptr is not valid UTF-8"),
            std::string::npos);
  free_err_info(v2.err_ptr);
  EXPECT_FALSE(block_on(rt, r.recv()));  // the connection's reply fails instead of hanging
  for (const auto& l : cap.lines()) {
    if (l.find("Utf8Error encountred for") == std::string::npos) continue;
    EXPECT_NE(l.find("Utf8Error encountred for \"SecretString\" Err : Utf8Error { valid_up_to: 6"), std::string::npos) << l;
  }
  free_proxy_auth_handler(h);
  free_backup_params(p);
  close(d);
}

TEST(Sessions, BuildersSetTokenKinds) {
  auto* s = new_session("sid", "");
  EXPECT_EQ(s->v.token_type, qnspec::session::TokenType::Access);
  EXPECT_EQ(s->v.session_id, "sid");
  EXPECT_TRUE(s->v.refresh_token.expose().empty());
  delete s;
  auto* t = new_session_with_platform_token("plat");
  EXPECT_EQ(t->v.token_type, qnspec::session::TokenType::Platform);
  EXPECT_EQ(t->v.platform_token.expose(), "plat");
  delete t;
}

TEST(Builders, AttributeMapAndStringMap) {
  auto* m = new_attribute_map();
  add_attribute_in_map(m, "a", bytes("v1"), "");
  add_attribute_in_map(m, "b", bytes("v2"), "true");
  add_attribute_in_map(m, "a", bytes("v3"), "");
  ASSERT_EQ(m->v.size(), 2u);
  EXPECT_EQ(m->v.at("a"), (syncer::AttrValue{{'v', '3'}, std::nullopt}));
  EXPECT_EQ(m->v.at("b"), (syncer::AttrValue{{'v', '2'}, "true"}));
  EXPECT_FALSE(m->refusal.refused());
  delete m;
  auto* sm = new_string_vec_map();
  add_vec_in_string_vec_map(sm, "sha", bytes("x"));
  add_vec_in_string_vec_map(sm, "sha", bytes(""));
  EXPECT_EQ(sm->v.at("sha"), std::vector<uint8_t>{});
  EXPECT_EQ(syncer_ipc::debug_form(*sm), "[\"sha\"]");
  delete sm;
}

TEST(Builders, MultiSnapshotFilterRules) {
  using qnspec::restore_spec::ListMultiSnapshotsFilterV2;
  using qnspec::restore_spec::SnapshotRange;
  auto* v = new_multi_snapshot_req_filter_vec();
  add_filter_to_multi_snap_fetch_v2_req(v, "", false, 0, 0, "", "", "", new_attribute_filters_vec());
  add_filter_to_multi_snap_fetch_v2_req(v, "", false, 0, 0, "", "", "latest", new_attribute_filters_vec());
  auto* attrs = new_attribute_filters_vec();
  add_attribute_filter_to_vec(attrs, "id", "int", "eq", bytes("7"));
  add_filter_to_multi_snap_fetch_v2_req(v, "file", true, 5, 9, "s1", "", "", attrs);
  ASSERT_EQ(v->v.size(), 3u);
  EXPECT_EQ(v->v[0], ListMultiSnapshotsFilterV2{});
  EXPECT_EQ(v->v[1].snapshot_range, (SnapshotRange{std::nullopt, std::nullopt, "latest"}));
  EXPECT_EQ(v->v[2].qn_obj_type, "file");
  EXPECT_EQ(v->v[2].mtime_filter, (qnspec::restore_spec::MtimeFilter{5, 9}));
  EXPECT_EQ(v->v[2].snapshot_range, (SnapshotRange{"s1", std::nullopt, std::nullopt}));
  ASSERT_TRUE(v->v[2].attribute_filters);
  EXPECT_EQ(v->v[2].attribute_filters->at(0),
            (qnspec::restore_spec::AttributeFilter{"id", "int", "eq", {'7'}}));
  delete v;
}

TEST(Builders, InvalidUtf8IsRefusedAsTextButKeptAsPath) {
  const char* bad = "\xff\xfe";
  auto* sv = new_str_vec();
  add_str_to_vec(sv, "ok");
  add_str_to_vec(sv, bad);
  add_str_to_vec(sv, "later");
  EXPECT_EQ(sv->refusal.argument, "text");
  EXPECT_EQ(csyncer::refusal_error(*sv->refusal.argument).kind().to_string(),
            "UnexpectedInput Error: text is not valid UTF-8");
  delete sv;
  auto* pv = new_path_buf_vec();
  add_path_buf_to_vec(pv, bad);
  EXPECT_EQ(pv->v, std::vector<std::string>{bad});
  delete pv;
  auto* r = new_path_range(bad, "z");
  EXPECT_EQ(r->v.start_prefix, bad);
  delete r;
  auto* hc = get_sqlitehcache(bad);
  EXPECT_EQ(hc->v.dir, bad);
  delete hc;
  // A refused attribute filter list refuses the filter list that consumes it.
  auto* attrs = new_attribute_filters_vec();
  add_attribute_filter_to_vec(attrs, "a", bad, "eq", bytes("1"));
  auto* f = new_multi_snapshot_req_filter_vec();
  add_filter_to_multi_snap_fetch_v2_req(f, "", false, 0, 0, "", "", "", attrs);
  EXPECT_EQ(f->refusal.argument, "data_type");
  delete f;
  auto* ck = new_fetch_chunks_req_vec();
  add_fetch_chunks_req_to_vec(ck, bad, "snap", 4096, 10);
  ASSERT_EQ(ck->v.size(), 1u);
  EXPECT_EQ(ck->v[0], (qnspec::restore_spec::ListChunksRequestItemV3{bad, 10, 4096, "snap"}));
  delete ck;
  auto* u = new_u64_vec();
  add_u64_element_to_vec(u, 3);
  EXPECT_EQ(u->v, std::vector<uint64_t>{3});
  delete u;
}

TEST(BackupParamsExports, DefaultsSettersAndProxies) {
  LogCapture cap("debug");
  auto* p = params();
  ASSERT_NE(p, nullptr);
  const auto& v = p->v;
  EXPECT_EQ(v.io_threads, 1u);
  EXPECT_EQ(v.blocking_threads, 3u);
  EXPECT_EQ(v.cpu_threads, 1u);
  EXPECT_EQ(v.failed_op_limit, 524288u);
  EXPECT_EQ(v.buffer_alignment, 1u);
  EXPECT_EQ(v.session.refresh_token.expose(), "refresh-secret");
  EXPECT_EQ(v.session.session_id, "sid");

  set_buffer_alignment(p, 4096);
  set_buffer_alignment(p, 0);
  set_data_limit(p, 64);
  set_data_limit(p, 0);
  set_bw_limit(p, 10);
  set_bw_limit(p, 0);
  set_mem_limit(p, 100);
  set_mem_limit(p, 0);
  set_io_threads(p, 8);
  set_network_timeouts(p, 1, 2, 3);
  set_meta_retry_info(p, 10, 1000, 2.0f, 60000, 10);
  set_ssl_insecure(p, true);
  EXPECT_EQ(v.buffer_alignment, 4096u);
  EXPECT_EQ(v.data_limit, 64u);
  EXPECT_EQ(v.bw_limit, 0u);
  EXPECT_EQ(v.mem_limit, 0u);
  EXPECT_EQ(v.io_threads, 8u);
  EXPECT_EQ(v.data_timeout, 3u);
  EXPECT_EQ(v.meta_retry_info, (qnspec::cset::RetryInfo{10, 1000, 2.0f, 60000, 10}));
  EXPECT_TRUE(v.ssl_insecure);

  add_backup_proxy(p, "http", "a:1", "u1", "p1", true);
  add_backup_proxy(p, "socks5", "b:2", "u2", "p2", false);
  add_backup_proxy(p, "socks4", "c:3", "", "", false);
  ASSERT_EQ(v.proxy.proxy_list().size(), 3u);
  EXPECT_EQ(v.proxy.proxy_list()[0].address, "a:1");
  EXPECT_EQ(v.proxy.proxy_list()[1].user_name.expose(), "u2");
  EXPECT_EQ(v.proxy.proxy_list()[2].proxy_type, "socks4");
  set_allow_without_proxy_bkp(p);
  EXPECT_TRUE(v.proxy.allow_without_proxy());

  EXPECT_FALSE(v.nw_filter);
  set_nwfilter_params(p, new_str_vec(), new_str_vec(), false, 0);
  ASSERT_TRUE(v.nw_filter);  // empty lists are a filter, unlike no filter
  EXPECT_TRUE(v.nw_filter->nwblacklist.empty());
  auto* black = new_str_vec();
  add_str_to_vec(black, "en0");
  set_nwfilter_params(p, black, new_str_vec(), true, 7);
  EXPECT_EQ(v.nw_filter->nwblacklist, std::vector<std::string>{"en0"});
  EXPECT_EQ(v.nw_filter->ssid_detection_timeout, 7u);

  std::string d = syncer_ipc::debug_form(*p);
  std::vector<std::string> texts{d};
  for (auto& l : cap.lines()) texts.push_back(l);
  bool warned = false;
  for (const auto& t : texts) {
    for (const char* secret : {"refresh-secret", "u1", "p1", "u2", "p2"}) EXPECT_EQ(t.find(secret), std::string::npos) << t;
    warned |= t.find("WARN csyncer: ssl_insecure set") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  free_backup_params(p);
  free_backup_params(nullptr);
}

TEST(BackupParamsExports, WorkloadNamesAndRefusedTexts) {
  const char* names[] = {"fs",        "nas",        "vmware",     "sql",        "oracle",      "oraclesbt",
                         "hyperv",    "ahv",        "ec2",        "saphana",    "azurevm",     "endpoint",
                         "azuresql",  "azureblob",  "awss3",      "sharepoint", "onedrive",    "azurefiles",
                         "proxmox",   "activedirectory", "powerbi", "awsefs",   "powerapps",   "awsebs",
                         "exchange",  "shareddrive", "openstack", "fsxwfs",     "m365agents",  "powerautomate"};
  for (const char* n : names) {
    auto* p = params(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(syncer::to_string(p->v.workload_type), n);
    free_backup_params(p);
  }
  // The session record is released in every case (LSan checks it).
  EXPECT_EQ(params("FS"), nullptr);
  EXPECT_EQ(params("invalid"), nullptr);
  EXPECT_EQ(new_backup_params("u\xff", 1, 2, new_session("s", "r"), "t", 1, "fs"), nullptr);
  EXPECT_EQ(new_backup_params("u", 1, 2, new_session("s\xfe", "r"), "t", 1, "fs"), nullptr);

  auto* p = params();
  add_backup_proxy(p, "http", "a:1", "user\xff", "pw", true);
  add_backup_proxy(p, "http\xfe", "a:1", "u", "pw", true);
  EXPECT_EQ(p->refusal.argument, "user_name");
  EXPECT_TRUE(p->v.proxy.proxy_list().empty());
  free_backup_params(p);
}

TEST(ArgExportsDeathTest, NullPointersStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  auto* p = params();
  std::vector<Case> cases = {
      {[] { new_session(nullptr, "r"); }, "session_id"},
      {[] { new_session("s", nullptr); }, "refresh_token"},
      {[] { new_session_with_platform_token(nullptr); }, "platform_token"},
      {[] { new_backup_params(nullptr, 1, 1, nullptr, nullptr, 1, nullptr); }, "quennar_url"},
      {[] { new_backup_params("u", 1, 1, nullptr, nullptr, 1, nullptr); }, "session_ptr"},
      {[] { new_backup_params("u", 1, 1, new_session("s", "r"), nullptr, 1, nullptr); }, "tenant_id"},
      {[] { new_backup_params("u", 1, 1, new_session("s", "r"), "t", 1, nullptr); }, "workload_type"},
      {[] { set_io_threads(nullptr, 1); }, "ptr"},
      {[] { set_buffer_alignment(nullptr, 1); }, "ptr"},
      {[] { set_token_auth_supported_bkp(nullptr); }, "ptr"},
      {[p] { add_backup_proxy(p, nullptr, nullptr, nullptr, nullptr, false); }, "proxy_type"},
      {[p] { add_backup_proxy(p, "h", nullptr, nullptr, nullptr, false); }, "addr"},
      {[p] { add_backup_proxy(p, "h", "a", nullptr, nullptr, false); }, "user_name"},
      {[p] { add_backup_proxy(p, "h", "a", "u", nullptr, false); }, "pwd"},
      {[p] { set_nwfilter_params(p, nullptr, nullptr, false, 0); }, "nwblacklist_ptr"},
      {[p] { set_nwfilter_params(p, new_str_vec(), nullptr, false, 0); }, "nwwhitelist_ptr"},
      {[] { get_sqlitehcache(nullptr); }, "hc_root_dir"},
      {[] { get_cloud_sqlite_hc(nullptr); }, "work_dir"},
      {[] { get_auth_token(1, nullptr, nullptr); }, "disp_ptr"},
      {[] { free_proxy_auth_handler(nullptr); }, "proxy_auth_handler"},
  };
  for (const auto& c : cases) {
    std::string re = std::string("assertion failed: !") + c.text + "\\.is_null\\(\\)";
    EXPECT_DEATH(c.call(), re) << c.text;
  }
  // set_auth_token checks in its own order.
  auto* d = reinterpret_cast<Dispatcher*>(8);
  auto* h = reinterpret_cast<ProxyAuthHandler*>(8);
  auto* t = reinterpret_cast<CProxyAuthToken*>(8);
  EXPECT_DEATH(set_auth_token(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), "!disp_ptr\\.is_null");
  EXPECT_DEATH(set_auth_token(1, d, nullptr, nullptr, nullptr, nullptr, nullptr), "!proxy_auth_handler_ptr\\.is_null");
  EXPECT_DEATH(set_auth_token(1, d, h, nullptr, nullptr, nullptr, nullptr), "!response_token_ptr\\.is_null");
  EXPECT_DEATH(set_auth_token(1, d, h, nullptr, nullptr, "r", nullptr), "!gssapi_token_ptr\\.is_null");
  EXPECT_DEATH(set_auth_token(1, d, h, nullptr, nullptr, "r", "g"), "!cookie_ptr\\.is_null");
  EXPECT_DEATH(set_auth_token(1, d, h, nullptr, "c", "r", "g"), "!c_proxy_auth_token_ptr\\.is_null");
  (void)t;
  EXPECT_DEATH(add_attribute_in_map(new_attribute_map(), "a", Buffer{nullptr, 0, 0, 8}, ""), "alignment");
  free_backup_params(p);
}

}  // namespace
