#include "restsdk/generic.h"

#include <variant>

#include "restsdk/intercept.h"

namespace restsdk::restclient::generic {

using qnconnector::client::Client;
using qnconnector::client::HeaderMap;
using qnconnector::client::Request;
using qnconnector::client::RequestBuilder;
using qnconnector::client::Response;

RequestBuilder add_headers(RequestBuilder b, const qnspec::session::Session& session,
                           const RequestHeaderOptions& opts) {
  const std::string_view type = defs::lumarc::content_type(opts.codec);
  b.header("Content-Type", type);
  b.header("Accept", type);
  if (auto t = qnspec::session::token_header(session, opts.token_kind)) b.header(t->name, t->value->expose(), true);
  if (opts.send_session_id) b.header(qnspec::session::kSessionIdHeader, session.session_id, true);
  return b;
}

infra::Expected<defs::lumarc::Codec, error::Error> get_content_type_codec(const HeaderMap& h) {
  const auto v = h.get("content-type");
  if (!v) return infra::unexpected(error::Error::content_type_not_found());
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return infra::unexpected(error::Error::header_str_error());
  auto codec = defs::lumarc::codec_from_content_type(*v);
  if (auto* e = std::get_if<defs::error::Error>(&codec)) return infra::unexpected(error::Error::defs(std::move(*e)));
  return std::get<defs::lumarc::Codec>(codec);
}

std::string head_debug(const Response& head) {
  // Cookies a peer sets are credentials too.
  HeaderMap shown;
  for (const auto& f : head.headers.fields())
    shown.append(f.name, f.value, f.sensitive || f.name == "set-cookie" || f.name == "authorization");
  return "Response { status: " + std::to_string(head.status) + ", headers: " + shown.debug() + " }";
}

namespace detail {

void log_decode_failure(const error::Error& e) {
  VLOG_ERROR(kLogTarget).message("Error while decoding http_rsp. Error" + e.debug());
}

infra::Expected<Started, error::Error> start(std::string_view method, std::string_view url,
                                             const qnspec::session::Session& session, const RequestHeaderOptions& opts,
                                             bool with_body) {
  RequestBuilder b(method, url);
  b = add_headers(std::move(b), session, opts);
  auto req = b.build();
  if (!req) {
    if (!with_body) return infra::unexpected(error::Error::http(std::move(req).error()));
    VLOG_ERROR(kLogTarget).message("req builder: " + req.error().debug());
    return infra::unexpected(error::Error::unknown("Header map not found"));
  }
  Started s{std::move(*req), defs::lumarc::Codec::Msgpack};
  if (with_body) {
    // The body follows the Content-Type just set, whatever the options said.
    auto codec = get_content_type_codec(s.req.headers);
    if (!codec) return infra::unexpected(std::move(codec).error());
    s.codec = *codec;
  }
  return s;
}

boost::asio::awaitable<infra::Expected<Reply, error::Error>> exchange(const Client& c, Request req) {
  VLOG_TRACE(kLogTarget).message("http_req=" + req.debug());
  intercept::intercept_req(req);
  auto sent = c.request(std::move(req));
  auto rsp = co_await std::move(sent);
  if (!rsp) co_return infra::unexpected(error::Error::connector(std::move(rsp).error()));
  VLOG_TRACE(kLogTarget).message("http_rsp=" + head_debug(*rsp));
  intercept::intercept_rsp(*rsp);
  auto read = c.fetch_body(std::move(rsp->body));
  auto body = co_await std::move(read);
  if (!body) co_return infra::unexpected(error::Error::connector(std::move(body).error()));
  co_return Reply{std::move(*rsp), std::move(*body)};
}

}  // namespace detail

namespace {
template <class R>
std::string version_of(const R& head) {
  if constexpr (requires { head.version; }) return std::string(head.version);
  else return "HTTP/1.1";  // the only version this client speaks yet
}
}  // namespace

boost::asio::awaitable<infra::Expected<uint16_t, error::Error>> ping(const Client& c, std::string url) {
  RequestBuilder b("GET", url);
  auto req = b.build();
  if (!req) co_return infra::unexpected(error::Error::http(std::move(req).error()));
  auto op = detail::exchange(c, std::move(*req));
  auto reply = co_await std::move(op);
  if (!reply) co_return infra::unexpected(std::move(reply).error());
  VLOG_INFO("restsdk::restclient")
      .field("op", "ping_control")
      .field("url", url)
      .field("status", reply->head.status)
      .field("version", version_of(reply->head))
      .field("headers_len", reply->head.headers.size())
      .field("interface", c.get_interface_uniqid());
  co_return reply->head.status;
}

}  // namespace restsdk::restclient::generic
