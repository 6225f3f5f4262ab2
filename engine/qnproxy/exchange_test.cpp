// The proxy exchanges end to end against the scripted proxy and a fake token answerer.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <thread>

#include "infra/test_util.h"
#include "qnproxy/base64.h"
#include "qnproxy/connect.h"
#include "scripted_proxy.h"

namespace qnproxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using http::AuthSupported;
using infra::testing::block_on;
using testpeer::hex_bytes;
using testpeer::Script;
using testpeer::ScriptedProxy;
using testpeer::Step;
using Result = infra::Status<error::Error>;

constexpr const char* kUser = "user-Qx7a";
constexpr const char* kPass = "pass-Zr8w";

ProxyInfo info(bool is_auth, std::string user = kUser, std::string pass = kPass) {
  return ProxyInfo{"proxy.test:3128", qnspec::SecretString(std::move(user)), qnspec::SecretString(std::move(pass)),
                   is_auth};
}
TargetAddr target(const char* t) { return *TargetAddr::from_str(t); }

// One dispatch on a new connection to the scripted proxy; with `echo`, the tunnel must
// carry the bytes back.
Result dispatch(const infra::runtime::SpannedRuntime& rt, uint16_t port, std::optional<AuthSupported> auth,
                const Proxy& proxy, const TargetAddr& tgt, bool echo = false) {
  return block_on(rt, [](uint16_t port, std::optional<AuthSupported> auth, const Proxy& proxy, const TargetAddr& tgt,
                         bool echo) -> asio::awaitable<Result> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto r = co_await connect_with_socket(std::move(auth), s, proxy, tgt, 7);
    if (r && echo) {
      const std::string ping = "ping through the tunnel";
      co_await asio::async_write(s, asio::buffer(ping), asio::use_awaitable);
      std::string back(ping.size(), '\0');
      co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
      if (back != ping) co_return infra::unexpected(error::Error::unknown("echo mismatch"));
    }
    co_return r;
  }(port, std::move(auth), proxy, tgt, echo));
}

// Pulls token requests in a task of the runtime and answers them by a policy;
// nullopt drops the request. Ends when destroyed.
class Answerer {
 public:
  struct Seen {
    std::string type, challenge, cookie, address;
  };
  using Policy = std::function<std::optional<ProxyAuthTokenRsp>(const ProxyAuthToken&, size_t n)>;

  Answerer(const infra::runtime::SpannedRuntime& rt, TokenReceiver rx, Policy p)
      : state_(std::make_shared<State>()), rt_(rt) {
    state_->policy = std::move(p);
    task_.emplace(rt.spawn(loop(state_, std::move(rx))));
  }
  ~Answerer() {
    task_->abort();
    (void)block_on(rt_, task_->join());
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(state_->mu);
    return state_->seen;
  }

 private:
  struct State {
    Policy policy;
    std::mutex mu;
    std::vector<Seen> seen;
  };
  static asio::awaitable<void> loop(std::shared_ptr<State> st, TokenReceiver rx) {
    for (size_t n = 0;; ++n) {
      auto req = co_await rx.recv();
      if (!req) co_return;
      {
        std::lock_guard lk(st->mu);
        st->seen.push_back({req->get_tokentype(), req->get_challenge(), req->get_cookie(), req->get_address()});
      }
      if (auto rsp = st->policy(*req, n))
        req->send_back_token_and_cookie(rsp->cookie, rsp->response_token, rsp->gssapi_token);
    }
  }
  std::shared_ptr<State> state_;
  const infra::runtime::SpannedRuntime& rt_;
  std::optional<infra::runtime::JoinHandle<void>> task_;
};

std::string connect_req(const std::string& auth_line = "") {
  return "CONNECT svc.test:443 HTTP/1.1\r\nHost: svc.test:443\r\nProxy-Connection: Keep-Alive\r\n" + auth_line + "\r\n";
}
const std::string k407Ntlm = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";

class Exchange : public ::testing::Test {
 protected:
  infra::runtime::SpannedRuntime rt = infra::testing::test_runtime();
  infra::testing::LogCapture cap{"trace"};

  // Lines at ERROR from the dispatch.
  size_t dispatch_errors() {
    size_t n = 0;
    for (const auto& l : cap.lines())
      if (l.find("ERROR qnproxy: op=\"connect_with_socket\"") != std::string::npos) ++n;
    return n;
  }
  void expect_no_secrets(const std::vector<std::string>& secrets) {
    for (const auto& l : cap.lines())
      for (const auto& s : secrets) EXPECT_EQ(l.find(s), std::string::npos) << l;
  }
};

TEST_F(Exchange, NtlmRoadOverTwoConnections) {
  const std::string leg1 = "TlRMTVNTUAABAAAAB4IIogAAAAA=", leg2 = "TlRMTVNTUAADAAAAGAAYAEAAAAA=";
  const std::string challenge = "TlRMTVNTUAACAAAADAAMADgAAAA=";
  ScriptedProxy proxy({
      {Step::expect(connect_req()), Step::reply(k407Ntlm)},
      {Step::expect(connect_req("Proxy-Authorization: NTLM " + leg1 + "\r\n")),
       Step::reply("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + challenge +
                   "\r\nContent-Length: 17\r\n\r\n<p>try again</p>\n"),
       Step::expect(connect_req("Proxy-Authorization: NTLM " + leg2 + "\r\n")),
       Step::reply("HTTP/1.1 200 Connection established\r\n\r\n"), Step::echo()},
  });
  auto [tx, rx] = token_channel();
  Answerer answerer(rt, std::move(rx), [&](const ProxyAuthToken& t, size_t n) {
    return std::optional<ProxyAuthTokenRsp>(n == 0 ? ProxyAuthTokenRsp{"cookie-17", leg1, ""}
                                                   : ProxyAuthTokenRsp{"cookie-ignored", leg2, ""});
    (void)t;
  });
  const Proxy entry(Proxy::Http{tx, target("proxy.test:3128"), info(false)});
  auto first = dispatch(rt, proxy.port(), std::nullopt, entry, target("svc.test:443"));
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().kind(), error::Error::Kind::HttpAuthRetryRequired);
  EXPECT_EQ(first.error().debug(), "HttpAuthRetryRequired(NTLM: Empty)");
  auto second = dispatch(rt, proxy.port(), *first.error().auth(), entry, target("svc.test:443"), true);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(proxy.connections(), 2u);
  EXPECT_TRUE(proxy.failures().empty()) << proxy.failures()[0];
  auto seen = answerer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, "NTLMNegotiate");
  EXPECT_EQ(seen[0].address, "proxy.test:3128");
  EXPECT_EQ(seen[1].type, "NTLMChallenge");
  EXPECT_EQ(seen[1].challenge, challenge);
  EXPECT_EQ(seen[1].cookie, "cookie-17");
  EXPECT_EQ(seen[1].address, "proxy.test:3128");
  EXPECT_EQ(dispatch_errors(), 1u);  // the first attempt's HttpAuthRetryRequired
  expect_no_secrets({leg1, leg2, challenge, "cookie-17", kUser, kPass});
}

TEST_F(Exchange, NegotiateAcceptedAfterOneLeg) {
  ScriptedProxy proxy({{Step::expect(connect_req("Proxy-Authorization: Negotiate YIIBhg==\r\n")),
                        Step::reply("HTTP/1.1 200 OK\r\n\r\n"), Step::echo()}});
  auto [tx, rx] = token_channel();
  Answerer answerer(rt, std::move(rx),
                    [](const ProxyAuthToken&, size_t) { return ProxyAuthTokenRsp{"c", "YIIBhg==", ""}; });
  const Proxy entry(Proxy::Http{tx, target("proxy.test:3128"), info(false)});
  auto r = dispatch(rt, proxy.port(), AuthSupported::kerberos(""), entry, target("svc.test:443"), true);
  ASSERT_TRUE(r) << r.error().debug();
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_EQ(answerer.seen()[0].type, "KRBNegotiate");
}

TEST_F(Exchange, HandshakeFailures) {
  const std::string ntlm_407_challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM abc\r\n\r\n";
  const struct {
    const char* what;
    Script script;
    Answerer::Policy policy;
    bool drop_receiver;
    std::string error;
  } rows[] = {
      {"407 after leg 2",
       {Step::expect_until("\r\n\r\n"), Step::reply(ntlm_407_challenge), Step::expect_until("\r\n\r\n"),
        Step::reply(k407Ntlm)},
       [](const ProxyAuthToken&, size_t) { return ProxyAuthTokenRsp{"c", "tok", ""}; }, false,
       "HTTP(HttpCodeNot200(407))"},
      {"another scheme after leg 1",
       {Step::expect_until("\r\n\r\n"),
        Step::reply("HTTP/1.1 407 X\r\nProxy-Authenticate: Negotiate abc\r\n\r\n")},
       [](const ProxyAuthToken&, size_t) { return ProxyAuthTokenRsp{"c", "tok", ""}; }, false,
       "Unknown(\"Unexpected auth type while doing ntlm negotiation: Kerberos: SecretString\")"},
      {"dropped leg-1 request", {Step::stall()},
       [](const ProxyAuthToken&, size_t) { return std::optional<ProxyAuthTokenRsp>(); }, false,
       "ChannelRecvError(\"Unable to recv negotiate token for ntlm\")"},
      {"dropped leg-2 request",
       {Step::expect_until("\r\n\r\n"), Step::reply(ntlm_407_challenge), Step::stall()},
       [](const ProxyAuthToken&, size_t n) {
         return n == 0 ? std::optional(ProxyAuthTokenRsp{"c", "tok", ""}) : std::nullopt;
       },
       false, "ChannelRecvError(\"Unable to recv auth token for ntlm\")"},
      {"vanished receiver", {Step::stall()}, nullptr, true,
       "ChannelSendError(\"Unable to send negotiate token request to ProxyAuthToken channel for ntlm\")"},
      {"CR LF in the token", {Step::stall()},
       [](const ProxyAuthToken&, size_t) { return ProxyAuthTokenRsp{"c", "tok\r\nX-Evil: 1", ""}; }, false,
       "IO(Custom { kind: InvalidInput, error: \"proxy token holds CR, LF or NUL\" })"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedProxy proxy({r.script});
    auto [tx, rx] = token_channel();
    std::optional<Answerer> answerer;
    if (r.drop_receiver) {
      auto gone = std::move(rx);
    } else {
      answerer.emplace(rt, std::move(rx), r.policy);
    }
    const Proxy entry(Proxy::Http{tx, target("proxy.test:3128"), info(false)});
    auto res = dispatch(rt, proxy.port(), AuthSupported::ntlm(""), entry, target("svc.test:443"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().debug(), r.error);
    if (std::string(r.what) == "CR LF in the token") {
      EXPECT_EQ(proxy.received(0), "");  // not one byte
    }
  }
  expect_no_secrets({"X-Evil", kUser, kPass});
}

TEST_F(Exchange, BasicAndBareConnect) {
  const std::string basic = "Proxy-Authorization: Basic " + base64::encode(std::string(kUser) + ":" + kPass) + "\r\n";
  const struct {
    const char* what;
    Script script;
    bool is_auth;
    std::optional<AuthSupported> auth;
    const char* error;  // nullptr: success with echo
  } rows[] = {
      {"is_auth sends Basic at once", {Step::expect(connect_req(basic)), Step::reply("HTTP/1.1 200 OK\r\n\r\n"), Step::echo()},
       true, std::nullopt, nullptr},
      {"is_auth never asks to retry", {Step::expect(connect_req(basic)), Step::reply(k407Ntlm)}, true, std::nullopt,
       "HTTP(HttpCodeNot200(407))"},
      {"Basic on the second attempt", {Step::expect(connect_req(basic)), Step::reply("HTTP/1.0 200 OK\r\n\r\n"), Step::echo()},
       false, AuthSupported::basic(), nullptr},
      {"bare CONNECT", {Step::expect(connect_req()), Step::reply("HTTP/1.1 200 OK\r\n\r\n"), Step::echo()}, false,
       std::nullopt, nullptr},
      {"302", {Step::expect(connect_req()), Step::reply("HTTP/1.1 302 Found\r\n\r\n")}, false, std::nullopt,
       "HTTP(Unexpected(\"Unexpected HTTP code: 302\"))"},
      {"proxy closes", {Step::expect(connect_req()), Step::close()}, false, std::nullopt, "HTTP(EndOfFile)"},
      {"data after the 200", {Step::expect(connect_req()), Step::reply("HTTP/1.1 200 OK\r\n\r\nextra")}, false,
       std::nullopt, "HTTP(Unexpected(\"proxy sent data after its 200 reply\"))"},
      {"1 MiB of junk is bounded", {Step::expect(connect_req()), Step::reply(std::string(1 << 20, 'j'))}, false,
       std::nullopt, "HTTP(MaxResponseHeaderLenExceeded(\"a reply line longer than 4096 bytes\"))"},
      {"NTLM demanded, no token sender", {Step::stall()}, false, AuthSupported::ntlm(""),
       "Unknown(\"token channel not found for auth type: NTLM: Empty\")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedProxy proxy({r.script});
    const Proxy entry(Proxy::Http{std::nullopt, target("proxy.test:3128"), info(r.is_auth)});
    auto res = dispatch(rt, proxy.port(), r.auth, entry, target("svc.test:443"), r.error == nullptr);
    if (r.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().debug(), r.error);
    } else {
      EXPECT_TRUE(res) << res.error().debug();
    }
    EXPECT_TRUE(proxy.failures().empty()) << proxy.failures()[0];
  }
  expect_no_secrets({kUser, kPass});
}

TEST_F(Exchange, AbandonedHandshakeReleasesItsReply) {
  ScriptedProxy proxy({{Step::stall()}});
  auto [tx, rx] = token_channel();
  const Proxy entry(Proxy::Http{tx, target("proxy.test:3128"), info(false)});
  auto h = rt.spawn([](uint16_t port, Proxy entry) -> asio::awaitable<Result> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    co_return co_await connect_with_socket(AuthSupported::ntlm(""), s, entry, *TargetAddr::from_str("svc.test:443"), 9);
  }(proxy.port(), entry));
  auto req = block_on(rt, rx.recv());
  ASSERT_TRUE(req);
  h.abort();  // the connect time-out abandons the attempt
  (void)block_on(rt, h.join());
  req->send_back_token_and_cookie("c", "late-token", "");
  size_t warns = 0;
  for (const auto& l : cap.lines())
    if (l.find("WARN qnproxy: Issue sending the agent token to Client") != std::string::npos) ++warns;
  EXPECT_EQ(warns, 1u);
}

// SOCKS exchanges: each row scripts the proxy and checks the result and the bytes sent.
struct SocksRow {
  const char* what;
  Proxy entry;
  const char* tgt;
  Script script;
  const char* error;  // nullptr: success with echo
  std::string sent;   // exact bytes the proxy received before any tunnel data; empty: not checked
};

void run_socks_rows(const infra::runtime::SpannedRuntime& rt, const std::vector<SocksRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedProxy proxy({r.script});
    auto res = dispatch(rt, proxy.port(), std::nullopt, r.entry, target(r.tgt), r.error == nullptr);
    if (r.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().debug(), r.error);
    } else {
      EXPECT_TRUE(res) << res.error().debug();
    }
    EXPECT_TRUE(proxy.failures().empty()) << proxy.failures()[0];
    if (!r.sent.empty()) {
      EXPECT_EQ(proxy.received(0).substr(0, r.sent.size()), r.sent);
    }
  }
}

TEST_F(Exchange, Socks4) {
  const Proxy with_user(Proxy::Socks4{target("proxy.test:1080"), qnspec::SecretString("u")});
  const Proxy no_user(Proxy::Socks4{target("proxy.test:1080"), qnspec::SecretString("")});
  const std::string granted = hex_bytes("00 5A 00 00 00 00 00 00");
  run_socks_rows(rt, {
      {"IPv4 target carries the user id", with_user, "10.0.0.5:443",
       {Step::expect(hex_bytes("04 01 01 BB 0A 00 00 05 75 00")), Step::reply(granted), Step::echo()}, nullptr, ""},
      {"SOCKS4a host name", with_user, "svc.test:80",
       {Step::expect(hex_bytes("04 01 00 50 00 00 00 01 75 00") + "svc.test" + std::string(1, '\0')),
        Step::reply(granted), Step::echo()},
       nullptr, ""},
      {"empty user id", no_user, "svc.test:80",
       {Step::expect(hex_bytes("04 01 00 50 00 00 00 01 00") + "svc.test" + std::string(1, '\0')),
        Step::reply(granted), Step::echo()},
       nullptr, ""},
      {"rejected, rest unread", with_user, "10.0.0.5:443",
       {Step::expect_until(std::string(1, '\0')), Step::reply(hex_bytes("00 5B"))}, "Socks4Rejected(91)", ""},
      {"identd", with_user, "10.0.0.5:443", {Step::expect_until(std::string(1, '\0')), Step::reply(hex_bytes("00 5C"))},
       "Socks4Identd(92)", ""},
      {"user ids differ", with_user, "10.0.0.5:443",
       {Step::expect_until(std::string(1, '\0')), Step::reply(hex_bytes("00 5D"))}, "Socks4UserID(93)", ""},
      {"other code", with_user, "10.0.0.5:443",
       {Step::expect_until(std::string(1, '\0')), Step::reply(hex_bytes("00 00"))}, "Socks4InvalidCode(0)", ""},
      {"bad version", with_user, "10.0.0.5:443",
       {Step::expect_until(std::string(1, '\0')), Step::reply(hex_bytes("04 5A 00 00 00 00 00 00"))},
       "IO(Custom { kind: InvalidData, error: \"invalid version of reply code\" })", ""},
      {"closed early", with_user, "10.0.0.5:443",
       {Step::expect_until(std::string(1, '\0')), Step::reply(hex_bytes("00 5A 00")), Step::close()},
       "IO(Kind(UnexpectedEof))", ""},
      {"IPv6 refused before any byte", with_user, "[::1]:443", {Step::stall()},
       "IO(Custom { kind: InvalidInput, error: \"SOCKS4 does not support IPv6\" })", ""},
  });
  EXPECT_EQ(dispatch_errors(), 7u);
}

TEST_F(Exchange, Socks5MethodsRepliesAndAddresses) {
  const Proxy none(Proxy::Socks5{std::nullopt, target("proxy.test:1080"), info(false, "", "")});
  const Proxy pw(Proxy::Socks5{std::nullopt, target("proxy.test:1080"), info(true)});
  const std::string ok4 = hex_bytes("05 00 00 01 7F 00 00 01 04 38");
  const std::string req_v4 = hex_bytes("05 01 00 01 0A 00 00 05 01 BB");
  const std::string pw_req = std::string("\x01\x09") + kUser + "\x09" + kPass;
  const auto reply_code = [&](const char* code_hex) {
    return Script{Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("05 00")), Step::expect(req_v4),
                  Step::reply(hex_bytes(std::string("05 ") + code_hex + " 00 01 00 00 00 00 00 00"))};
  };
  std::vector<SocksRow> rows = {
      {"no auth, IPv4 bound", none, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("05 00")), Step::expect(req_v4), Step::reply(ok4),
        Step::echo()},
       nullptr, ""},
      {"password", pw, "svc.test:443",
       {Step::expect(hex_bytes("05 02 00 02")), Step::reply(hex_bytes("05 02")), Step::expect(pw_req),
        Step::reply(hex_bytes("01 00")), Step::expect(hex_bytes("05 01 00 03 08") + "svc.test" + hex_bytes("01 BB")),
        Step::reply(hex_bytes("05 00 00 03 00 00 00")), Step::echo()},
       nullptr, ""},
      {"credentials offered, no auth chosen", pw, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 02 00 02")), Step::reply(hex_bytes("05 00")), Step::expect(req_v4),
        Step::reply(hex_bytes("05 00 00 04") + std::string(16, '\0') + hex_bytes("00 50")), Step::echo()},
       nullptr, ""},
      {"password refused", pw, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 02 00 02")), Step::reply(hex_bytes("05 02")), Step::expect(pw_req),
        Step::reply(hex_bytes("01 01"))},
       "Socks5(PasswordAuthFailure(1))", ""},
      {"password reply version", pw, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 02 00 02")), Step::reply(hex_bytes("05 02")), Step::expect(pw_req),
        Step::reply(hex_bytes("05 00"))},
       "Socks5(InvalidResponseVersion)", ""},
      {"no acceptable methods", none, "10.0.0.5:443", {Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("05 FF"))},
       "Socks5(NoAcceptableAuthMethods)", ""},
      {"unknown method", none, "10.0.0.5:443", {Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("05 03"))},
       "Socks5(UnknownAuthMethod)", ""},
      {"choice version 4", none, "10.0.0.5:443", {Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("04 00"))},
       "Socks5(InvalidResponseVersion)", ""},
      {"password demanded without credentials", none, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("05 02"))},
       "Socks5(InvalidAuthValues(\"Server requires password authentication but provided auth does not support it\"))", ""},
      {"GSSAPI demanded of a password entry", pw, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 02 00 02")), Step::reply(hex_bytes("05 01"))},
       "Socks5(InvalidAuthValues(\"Server expected GSSAPI auth but provided auth does not support it\"))", ""},
      {"reserved byte", none, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("05 00")), Step::expect(req_v4),
        Step::reply(hex_bytes("05 05 01 01"))},
       "Socks5(InvalidReservedByte)", ""},
      {"unknown address type", none, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("05 00")), Step::expect(req_v4),
        Step::reply(hex_bytes("05 00 00 02"))},
       "Socks5(UnknownAddressType)", ""},
      {"bad bound name after the whole reply", none, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 01 00")), Step::reply(hex_bytes("05 00")), Step::expect(req_v4),
        Step::reply(hex_bytes("05 00 00 03 02 FF FE 00 50"))},
       "Socks5(InvalidTargetAddress(\"not a valid UTF-8 string\"))", ""},
      {"closed after the greeting", none, "10.0.0.5:443", {Step::expect(hex_bytes("05 01 00")), Step::close()},
       "Socks5(Io(Kind(UnexpectedEof)))", ""},
  };
  const char* codes[] = {"GeneralSocksServerFailure", "ConnectionNotAllowedByRuleset", "NetworkUnreachable",
                         "HostUnreachable", "ConnectionRefused", "TtlExpired", "CommandNotSupported",
                         "AddressTypeNotSupported", "UnknownAuthMethod"};
  std::vector<std::string> code_errors;
  for (int c = 1; c <= 9; ++c) code_errors.push_back(std::string("Socks5(") + codes[c - 1] + ")");
  for (int c = 1; c <= 9; ++c) {
    const std::string hx = "0" + std::to_string(c);
    rows.push_back({"reply code", none, "10.0.0.5:443", reply_code(hx.c_str()), code_errors[c - 1].c_str(), ""});
  }
  run_socks_rows(rt, rows);
  // A 256-byte user name is refused before any byte.
  const Proxy long_user(Proxy::Socks5{std::nullopt, target("proxy.test:1080"), info(true, std::string(256, 'u'))});
  run_socks_rows(rt, {{"256-byte user name", long_user, "10.0.0.5:443", {Step::stall()},
                       "Socks5(InvalidAuthValues(\"username length should between 1 to 255\"))", ""}});
  expect_no_secrets({kUser, kPass});
}

TEST_F(Exchange, Socks5Gssapi) {
  auto [tx, rx] = token_channel();
  std::string ctx_token(65534, 'c'), prot = "\x01\x02";
  std::vector<std::pair<std::string, std::string>> answers;  // response_token, gssapi_token per request
  std::mutex mu;
  Answerer answerer(rt, std::move(rx), [&](const ProxyAuthToken&, size_t n) -> std::optional<ProxyAuthTokenRsp> {
    std::lock_guard lk(mu);
    if (n >= answers.size()) return std::nullopt;
    return ProxyAuthTokenRsp{"cookie", answers[n].first, answers[n].second};
  });
  const Proxy gss(Proxy::Socks5{tx, target("proxy.test:1080"), info(false, "", "")});
  const std::string req_v4 = hex_bytes("05 01 00 01 0A 00 00 05 01 BB");
  const std::string ok4 = hex_bytes("05 00 00 01 7F 00 00 01 04 38");
  const auto frame = [](uint8_t type, const std::string& tok) {
    return std::string{'\x01', static_cast<char>(type), static_cast<char>(tok.size() >> 8),
                       static_cast<char>(tok.size() & 0xff)} + tok;
  };
  {
    std::lock_guard lk(mu);
    answers = {{base64::encode(ctx_token), base64::encode(prot)},
               {base64::encode(std::string(65535, 'c')), base64::encode(prot)},
               {"abc!", base64::encode(prot)},
               {base64::encode("ctx"), base64::encode(prot)}};
  }
  std::string big_proxy_token(65535, 'p');
  run_socks_rows(rt, {
      {"65534-byte token, 65535-byte proxy token", gss, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 02 00 01")), Step::reply(hex_bytes("05 01")), Step::expect(frame(1, ctx_token)),
        Step::reply(hex_bytes("01 01 FF FF") + big_proxy_token), Step::expect(frame(2, prot)),
        Step::reply(hex_bytes("01 02 00 01 00")), Step::expect(req_v4), Step::reply(ok4), Step::echo()},
       nullptr, ""},
      {"65535-byte token refused before writing it", gss, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 02 00 01")), Step::reply(hex_bytes("05 01")), Step::stall()},
       "Socks5(InvalidAuthValues(\"GSSAPI token too large\"))", ""},
      {"bad Base64", gss, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 02 00 01")), Step::reply(hex_bytes("05 01")), Step::stall()}, "Socks5(UnknownError)",
       ""},
      {"abort", gss, "10.0.0.5:443",
       {Step::expect(hex_bytes("05 02 00 01")), Step::reply(hex_bytes("05 01")), Step::expect(frame(1, "ctx")),
        Step::reply(hex_bytes("01 FF 00 00"))},
       "Socks5(GssapiAuthFailure(255))", ""},
  });
  auto seen = answerer.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.type, "KRBNegotiate");
    EXPECT_EQ(s.address, "proxy.test:3128");  // the ProxyInfo address as configured
  }
  bool logged_decode_failure = false;
  for (const auto& l : cap.lines())
    if (l.find("Unable to base64-decode krb_negotiatetoken, Invalid symbol 33, offset 3.") != std::string::npos)
      logged_decode_failure = true;
  EXPECT_TRUE(logged_decode_failure);
}

TEST_F(Exchange, Socks5RulesPickTheGreeting) {
  auto [tx, rx] = token_channel();
  Answerer answerer(rt, std::move(rx), [](const ProxyAuthToken&, size_t) { return std::optional<ProxyAuthTokenRsp>(); });
  const struct {
    const char* what;
    bool token, is_auth;
    const char *user, *pass;
    const char* greeting;
    const char* event;
  } rows[] = {
      {"is_auth wins over a token sender", true, true, kUser, kPass, "05 02 00 02",
       "is_auth & connect_with_password_and_socket"},
      {"token sender and credentials", true, false, kUser, kPass, "05 03 00 01 02",
       "connect_with_gssapi_or_password_and_socket"},
      {"token sender, empty password", true, false, kUser, "", "05 02 00 01", "connect_with_gssapi_and_socket"},
      {"credentials only", false, false, kUser, kPass, "05 02 00 02", "connect_with_password_and_socket"},
      {"nothing", false, false, "", "", "05 01 00", "connect_with_socket"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ScriptedProxy proxy({{Step::expect(hex_bytes(r.greeting)), Step::reply(hex_bytes("05 FF"))}});
    const Proxy entry(Proxy::Socks5{r.token ? std::optional(tx) : std::nullopt, target("proxy.test:1080"),
                                    info(r.is_auth, r.user, r.pass)});
    const size_t before = dispatch_errors();
    auto res = dispatch(rt, proxy.port(), std::nullopt, entry, target("10.0.0.5:443"));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().debug(), "Socks5(NoAcceptableAuthMethods)");
    EXPECT_TRUE(proxy.failures().empty()) << proxy.failures()[0];
    EXPECT_EQ(dispatch_errors(), before + 1);
    bool event = false;
    for (const auto& l : cap.lines())
      if (l.find(std::string("DEBUG qnproxy::socks5: ") + r.event + " op=\"connect\" req_id=7") != std::string::npos)
        event = true;
    EXPECT_TRUE(event);
  }
  // A direct entry does nothing and logs nothing.
  ScriptedProxy idle({{Step::stall()}});
  const size_t lines = cap.lines().size();
  EXPECT_TRUE(dispatch(rt, idle.port(), std::nullopt, Proxy(), target("10.0.0.5:443")));
  EXPECT_EQ(idle.received(0), "");
  EXPECT_EQ(cap.lines().size(), lines);
  expect_no_secrets({kUser, kPass});
}

}  // namespace
}  // namespace qnproxy
