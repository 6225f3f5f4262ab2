#pragma once
// The request functions of the storage-service calls: headers, body encoding, the fixed
// order of steps from building a request to its reply record, and the reply rules.
//
//   auto rsp = co_await generic::post<qnspec::snapshot::StartSnapRsp>(*client, url, session, opts, req);
//
// One generic serves every reply record, top-level lists included; nothing here retries.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "definitions/defs.h"
#include "infra/expected.h"
#include "infra/logger.h"
#include "qnconnector/client/client.h"
#include "qnspec/apierror.h"
#include "qnspec/json.h"
#include "qnspec/msgpack.h"
#include "qnspec/session.h"
#include "restsdk/error.h"

namespace restsdk::restclient::generic {

inline constexpr std::string_view kLogTarget = "restsdk::restclient::generic";

// The session's own token kind: one enumeration for both.
using TokenKind = qnspec::session::TokenType;

// What headers a service request carries.
struct RequestHeaderOptions {
  bool send_session_id = true;
  defs::lumarc::Codec codec = defs::lumarc::Codec::Msgpack;
  TokenKind token_kind = TokenKind::Access;
};

// Content-Type and Accept of the codec, the token header of the kind, the session id when
// asked; token and session id are marked sensitive so no printed form shows them. A value
// the HTTP layer refuses leaves the builder in its error state.
qnconnector::client::RequestBuilder add_headers(qnconnector::client::RequestBuilder b,
                                                const qnspec::session::Session& session,
                                                const RequestHeaderOptions& opts);

// The codec of the first Content-Type value: ContentTypeNotFound, HeaderStrError for a byte
// outside TAB and 0x20..0x7E, Defs for anything but the two exact types.
infra::Expected<defs::lumarc::Codec, error::Error> get_content_type_codec(const qnconnector::client::HeaderMap& h);

// Status, headers and body of a read reply.
struct Reply {
  qnconnector::client::Response head;  // its body already taken
  qnconnector::client::Body body;
};

// "Response { status: 200, headers: {..} }", sensitive values hidden.
std::string head_debug(const qnconnector::client::Response& head);

namespace detail {

// How a record (or a bare list of records) is read and written.
template <class R>
struct Wire {
  static qnspec::Decoded<R> read_msgpack(std::string_view b) { return R::read_msgpack(b); }
  static qnspec::Decoded<R> read_json(std::string_view b) { return R::read_json(b); }
  template <class W>
  static void write(W& w, const R& r) {
    r.serialize(w);
  }
};
template <class T>
struct Wire<std::vector<T>> {
  static qnspec::Decoded<std::vector<T>> read_msgpack(std::string_view b) { return T::read_list_msgpack(b); }
  static qnspec::Decoded<std::vector<T>> read_json(std::string_view b) { return T::read_list_json(b); }
  template <class W>
  static void write(W& w, const std::vector<T>& list) {
    T::serialize_list(w, list);
  }
};

void log_decode_failure(const error::Error& e);

// Steps 1-4 of a request: method, URI, headers, the codec of the Content-Type just set.
// With a body to come, a builder in its error state is Unknown "Header map not found";
// without, Http.
struct Started {
  qnconnector::client::Request req;
  defs::lumarc::Codec codec;
};
infra::Expected<Started, error::Error> start(std::string_view method, std::string_view url,
                                             const qnspec::session::Session& session, const RequestHeaderOptions& opts,
                                             bool with_body);

// Steps 7-10: trace lines, hooks, send, whole body read.
boost::asio::awaitable<infra::Expected<Reply, error::Error>> exchange(const qnconnector::client::Client& c,
                                                                      qnconnector::client::Request req);

}  // namespace detail

// Compact JSON (buffer of 128 bytes to start) or named-map MessagePack; list bodies are
// top-level arrays. A value a record's writer refuses (an expunge path that is not UTF-8) fails
// the whole body as Json or EncodeMspack with the writer's text: the partial output is dropped.
template <class Req>
infra::Expected<std::string, error::Error> encode_body(defs::lumarc::Codec codec, const Req& record) {
  if (codec == defs::lumarc::Codec::Json) {
    qnspec::JsonWriter w;
    detail::Wire<Req>::write(w, record);
    if (w.failed()) return infra::unexpected(error::Error::json(w.error()));
    std::string out = w.take();
    return out;
  }
  qnspec::MpWriter w(/*named=*/true);
  detail::Wire<Req>::write(w, record);
  if (w.failed()) return infra::unexpected(error::Error::encode_mspack(w.error()));
  return w.take();
}

// A body read into a record by the codec of the head's Content-Type, in place.
template <class R>
infra::Expected<R, error::Error> decode_body(const qnconnector::client::Response& head,
                                             const qnconnector::client::Body& body) {
  auto codec = get_content_type_codec(head.headers);
  if (!codec) return infra::unexpected(std::move(codec).error());
  if (*codec == defs::lumarc::Codec::Json) {
    auto d = detail::Wire<R>::read_json(body.text());
    if (!d) return infra::unexpected(error::Error::json(d.error().message));
    return std::move(d).value();
  }
  auto d = detail::Wire<R>::read_msgpack(body.text());
  if (!d) return infra::unexpected(error::Error::decode_mspack(d.error().message));
  return std::move(d).value();
}

// Only 200 succeeds; 400, 401, 403, 404 and 500 carry the service error record (Quennar,
// without the status); anything else is HTTPProtocol with the body never read.
template <class R>
infra::Expected<R, error::Error> process_http_rsp(qnconnector::client::Response head, qnconnector::client::Body body) {
  const uint16_t status = head.status;
  switch (status) {
    case 200: return decode_body<R>(head, body);
    case 400:
    case 401:
    case 403:
    case 404:
    case 500: {
      auto e = decode_body<qnspec::apierror::APIError>(head, body);
      if (e) return infra::unexpected(error::Error::quennar(std::move(e).value()));
      detail::log_decode_failure(e.error());
      return infra::unexpected(error::Error::http_protocol(status));
    }
    default: return infra::unexpected(error::Error::http_protocol(status));
  }
}

// One service request with a body ("POST", "PATCH").
template <class R, class Req>
boost::asio::awaitable<infra::Expected<R, error::Error>> request(const qnconnector::client::Client& c,
                                                                 std::string method, std::string url,
                                                                 const qnspec::session::Session& session,
                                                                 RequestHeaderOptions opts, const Req& record) {
  auto started = detail::start(method, url, session, opts, true);
  if (!started) co_return infra::unexpected(std::move(started).error());
  auto bytes = encode_body(started->codec, record);
  if (!bytes) co_return infra::unexpected(std::move(bytes).error());
  started->req.body = qnconnector::client::Body::from_string(std::move(*bytes));
  auto op = detail::exchange(c, std::move(started->req));
  auto reply = co_await std::move(op);
  if (!reply) co_return infra::unexpected(std::move(reply).error());
  co_return process_http_rsp<R>(std::move(reply->head), std::move(reply->body));
}

template <class R>
boost::asio::awaitable<infra::Expected<R, error::Error>> request_get(const qnconnector::client::Client& c,
                                                                     std::string url,
                                                                     const qnspec::session::Session& session,
                                                                     RequestHeaderOptions opts) {
  auto started = detail::start("GET", url, session, opts, false);
  if (!started) co_return infra::unexpected(std::move(started).error());
  auto op = detail::exchange(c, std::move(started->req));
  auto reply = co_await std::move(op);
  if (!reply) co_return infra::unexpected(std::move(reply).error());
  co_return process_http_rsp<R>(std::move(reply->head), std::move(reply->body));
}

template <class R, class Req>
boost::asio::awaitable<infra::Expected<R, error::Error>> post(const qnconnector::client::Client& c, std::string url,
                                                              const qnspec::session::Session& session,
                                                              RequestHeaderOptions opts, const Req& record) {
  return request<R>(c, "POST", std::move(url), session, opts, record);
}

template <class R, class Req>
boost::asio::awaitable<infra::Expected<R, error::Error>> patch(const qnconnector::client::Client& c, std::string url,
                                                               const qnspec::session::Session& session,
                                                               RequestHeaderOptions opts, const Req& record) {
  return request<R>(c, "PATCH", std::move(url), session, opts, record);
}

template <class R>
boost::asio::awaitable<infra::Expected<R, error::Error>> get(const qnconnector::client::Client& c, std::string url,
                                                             const qnspec::session::Session& session,
                                                             RequestHeaderOptions opts) {
  return request_get<R>(c, std::move(url), session, opts);
}

// The control-service ping: a GET with no headers at all, hooks run, body read in full, one
// INFO event. The status, or the failure to get one.
boost::asio::awaitable<infra::Expected<uint16_t, error::Error>> ping(const qnconnector::client::Client& c,
                                                                     std::string url);

}  // namespace restsdk::restclient::generic
