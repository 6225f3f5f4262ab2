#pragma once
// The proxy authentication token bridge. A connection that needs an NTLM, Negotiate
// or GSSAPI token puts a ProxyAuthToken on its operation's token channel and awaits
// the answer on the request's own one-shot reply; the embedding service pulls the
// requests through the C interface and answers with send_back_token_and_cookie.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "infra/sync/oneshot.h"

namespace qnproxy {

class Tokentype {
 public:
  enum class Kind { NTLMNegotiate, NTLMChallenge, KRBNegotiate, KRBChallenge };

  static Tokentype ntlm_negotiate() { return Tokentype(Kind::NTLMNegotiate, {}, {}); }
  static Tokentype ntlm_challenge(std::string cookie, std::string challenge) {
    return Tokentype(Kind::NTLMChallenge, std::move(cookie), std::move(challenge));
  }
  static Tokentype krb_negotiate() { return Tokentype(Kind::KRBNegotiate, {}, {}); }
  static Tokentype krb_challenge(std::string cookie, std::string challenge) {
    return Tokentype(Kind::KRBChallenge, std::move(cookie), std::move(challenge));
  }

  Kind kind() const { return kind_; }
  // Empty for the negotiate kinds.
  const std::string& cookie() const { return cookie_; }
  const std::string& challenge() const { return challenge_; }
  // Exactly the variant name, e.g. "NTLMChallenge".
  std::string to_string() const;

 private:
  Tokentype(Kind k, std::string cookie, std::string challenge)
      : kind_(k), cookie_(std::move(cookie)), challenge_(std::move(challenge)) {}
  Kind kind_;
  std::string cookie_;
  std::string challenge_;
};

struct ProxyAuthTokenRsp {
  std::string cookie;          // handed back by the next challenge request of the handshake
  std::string response_token;  // HTTP: credentials after the scheme word; SOCKS5: Base64 context token
  std::string gssapi_token;    // SOCKS5: Base64 protection-level message
};

using TokenReplySender = infra::sync::oneshot::Sender<ProxyAuthTokenRsp>;
using TokenReplyReceiver = infra::sync::oneshot::Receiver<ProxyAuthTokenRsp>;

// One token request; moves through the channel, the service's pull and back.
class ProxyAuthToken {
 public:
  ProxyAuthToken(Tokentype tokentype, std::string address, TokenReplySender reply)
      : tokentype_(std::move(tokentype)), address_(std::move(address)), reply_(std::move(reply)) {}
  ProxyAuthToken(ProxyAuthToken&&) = default;
  ProxyAuthToken& operator=(ProxyAuthToken&&) = default;
  ProxyAuthToken(const ProxyAuthToken&) = delete;
  ProxyAuthToken& operator=(const ProxyAuthToken&) = delete;

  // A request with a new reply channel; the caller keeps the receiving half.
  static std::pair<ProxyAuthToken, TokenReplyReceiver> make(Tokentype tokentype, std::string address);

  const Tokentype& tokentype() const { return tokentype_; }
  std::string get_tokentype() const { return tokentype_.to_string(); }
  std::string get_challenge() const { return tokentype_.challenge(); }
  std::string get_cookie() const { return tokentype_.cookie(); }
  std::string get_address() const { return address_; }

  // Delivers the answer to the requester (once). A requester that is gone, or a second
  // answer, is logged as a WARN on target "qnproxy"; the caller gets no error.
  void send_back_token_and_cookie(std::string cookie, std::string response_token, std::string gssapi_token);

 private:
  Tokentype tokentype_;
  std::string address_;
  std::optional<TokenReplySender> reply_;
};

// The operation's token channel: 100 queued requests, many senders, one receiver.
// Dropping the receiver fails every queued request at once (their replies close).
inline constexpr size_t kTokenChannelCapacity = 100;
using TokenSender = infra::sync::mpsc::Sender<ProxyAuthToken>;
using TokenReceiver = infra::sync::mpsc::Receiver<ProxyAuthToken>;
std::pair<TokenSender, TokenReceiver> token_channel();

// Why a token request of the requesting side failed.
enum class TokenRequestError {
  SendFailed,  // the receiving half is gone
  ReplyDropped,  // the request was dropped without an answer
};

// Sends a request on `sender` (waiting while the channel is full) and awaits its
// answer, without a time limit of its own; the caller's time-out bounds it.
boost::asio::awaitable<infra::Expected<ProxyAuthTokenRsp, TokenRequestError>> request_token(
    const TokenSender& sender, Tokentype tokentype, std::string address);

}  // namespace qnproxy
