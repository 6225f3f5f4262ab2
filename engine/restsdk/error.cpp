#include "restsdk/error.h"

#include "infra/debugfmt.h"
#include "restsdk/redact.h"

namespace restsdk::error {
namespace {

constexpr std::string_view kHeaderToStr = "failed to convert header to a str";

// Kinds printed without a payload.
std::string_view fixed_text(Error::Kind k) {
  switch (k) {
    case Error::Kind::ContentTypeNotFound: return "Content-type not present";
    case Error::Kind::ETagNotAvailable: return "Etag not present in http response";
    case Error::Kind::NWInterfaceUnavailable: return "No NWInterface available to use";
    case Error::Kind::NWInterfaceBlacklisted: return "Available NWInterface blacklisted";
    case Error::Kind::NWInterfaceWhitelisted: return "Available NWInterface removed because of whitelist";
    case Error::Kind::TriedListExhausted: return "All available networks tried but could not use";
    default: return {};
  }
}

}  // namespace

std::string CodecError::debug() const {
  if (io) return read + "(" + io->debug() + ")";
  return "Error(" + infra::debugfmt::quoted(message) + ")";
}

CodecError CodecError::mspack_read(std::string message) {
  // The reader's wording of a body that ended inside a value.
  static constexpr std::pair<std::string_view, std::string_view> kCut[] = {
      {"IO error while reading marker: ", "InvalidMarkerRead"}, {"IO error while reading data: ", "InvalidDataRead"}};
  CodecError e(std::move(message));
  for (const auto& [prefix, read] : kCut) {
    if (!e.message.starts_with(prefix)) continue;
    e.read = read;
    e.io = infra::io::Error::custom(infra::io::ErrorKind::UnexpectedEof, e.message.substr(prefix.size()));
    break;
  }
  return e;
}

std::string_view kind_name(Error::Kind k) {
  switch (k) {
    case Error::Kind::IO: return "IO";
    case Error::Kind::Defs: return "Defs";
    case Error::Kind::Http: return "Http";
    case Error::Kind::Quennar: return "Quennar";
    case Error::Kind::Json: return "Json";
    case Error::Kind::HTTPProtocol: return "HTTPProtocol";
    case Error::Kind::DecodeMspack: return "DecodeMspack";
    case Error::Kind::EncodeMspack: return "EncodeMspack";
    case Error::Kind::Connector: return "Connector";
    case Error::Kind::HttpTransport: return "HttpTransport";
    case Error::Kind::HeaderStrError: return "HeaderStrError";
    case Error::Kind::ContentTypeNotFound: return "ContentTypeNotFound";
    case Error::Kind::ETagNotAvailable: return "ETagNotAvailable";
    case Error::Kind::UnknownContentType: return "UnknownContentType";
    case Error::Kind::S3: return "S3";
    case Error::Kind::XmlParse: return "XmlParse";
    case Error::Kind::Unknown: return "Unknown";
    case Error::Kind::NWInterfaceUnavailable: return "NWInterfaceUnavailable";
    case Error::Kind::NWInterfaceBlacklisted: return "NWInterfaceBlacklisted";
    case Error::Kind::NWInterfaceWhitelisted: return "NWInterfaceWhitelisted";
    case Error::Kind::TriedListExhausted: return "TriedListExhausted";
  }
  return "Unknown";
}

std::optional<uint16_t> Error::status() const {
  if (auto* s = std::get_if<uint16_t>(&v_)) return *s;
  if (auto* p = std::get_if<S3Payload>(&v_)) return p->status;
  return std::nullopt;
}

const qnspec::s3::S3ErrorImpl* Error::s3_document() const {
  auto* p = std::get_if<S3Payload>(&v_);
  return p ? p->doc.get() : nullptr;
}

std::string Error::raw_display() const {
  switch (kind_) {
    case Kind::IO: return std::string(kIoPrefix) + io_error()->to_string();
    case Kind::Defs: return "Defs Error: " + defs_error()->display();
    case Kind::Http: return "HTTP Error: " + http_error()->to_string();
    case Kind::Quennar: return "Quennar Error " + api_error()->display();
    case Kind::Json: return std::string(kJsonPrefix) + codec_error()->message;
    case Kind::HTTPProtocol: return "HTTP protocol " + std::to_string(*status());
    case Kind::DecodeMspack: return codec_error()->message;
    case Kind::EncodeMspack: return std::string(kEncodeMspackPrefix) + codec_error()->message;
    case Kind::Connector: return connector_error()->to_string();
    case Kind::HttpTransport: return std::string(kHttpTransportPrefix) + http_error()->to_string();
    case Kind::HeaderStrError: return "Invalid chars in header: " + std::string(kHeaderToStr);
    case Kind::UnknownContentType: return "Unknown content type " + *text();
    case Kind::S3: {
      const auto& p = std::get<S3Payload>(v_);
      return "S3 Error: status=" + std::to_string(p.status) + ", " + p.doc->debug();
    }
    case Kind::XmlParse: return "XML parse error: " + codec_error()->message;
    case Kind::Unknown: return "Unknown restsdk error " + *text();
    default: return std::string(fixed_text(kind_));
  }
}

std::string Error::raw_debug() const {
  std::string out(kind_name(kind_));
  std::string inner;
  switch (kind_) {
    case Kind::IO: inner = io_error()->debug(); break;
    case Kind::Defs: inner = defs_error()->debug(); break;
    case Kind::Http:
    case Kind::HttpTransport: inner = http_error()->debug(); break;
    case Kind::Quennar: inner = api_error()->debug(); break;
    case Kind::Json:
    case Kind::DecodeMspack:
    case Kind::EncodeMspack:
    case Kind::XmlParse: inner = codec_error()->debug(); break;
    case Kind::HTTPProtocol: inner = std::to_string(*status()); break;
    case Kind::Connector: inner = connector_error()->debug(); break;
    case Kind::HeaderStrError: inner = "ToStrError { _priv: () }"; break;
    case Kind::UnknownContentType:
    case Kind::Unknown: inner = infra::debugfmt::quoted(*text()); break;
    case Kind::S3: {
      const auto& p = std::get<S3Payload>(v_);
      inner = std::to_string(p.status) + ", " + p.doc->debug();
      break;
    }
    default: return out;
  }
  return out + "(" + inner + ")";
}

std::string Error::to_string() const { return redact::signatures(raw_display()); }
std::string Error::debug() const { return redact::signatures(raw_debug()); }

std::optional<std::string> Error::source() const {
  switch (kind_) {
    case Kind::IO: return io_error()->to_string();
    case Kind::Defs: return defs_error()->display();
    case Kind::Http:
    case Kind::HttpTransport: return http_error()->to_string();
    case Kind::Json:
    case Kind::EncodeMspack:
    case Kind::XmlParse: return redact::signatures(codec_error()->message);
    case Kind::DecodeMspack:
      if (const auto& io = codec_error()->io) return io->to_string();
      return std::nullopt;
    case Kind::Connector: return connector_error()->source_text();
    case Kind::HeaderStrError: return std::string(kHeaderToStr);
    default: return std::nullopt;
  }
}

bool Error::is_s3_url_expired() const {
  const auto* p = std::get_if<S3Payload>(&v_);
  if (!p || p->status != 403) return false;
  if (p->doc->message == "Request has expired") return true;
  return p->doc->code == "AuthenticationFailed" &&
         p->doc->authentication_error_detail.find("Request date header too old") != std::string::npos;
}

namespace {
std::string transport_issue(const qnconnector::client::Error& e) {
  if (e.is_incomplete_message()) return std::string(defs::qn::kIncompleteMessageMarker);
  return e.to_string();
}
}  // namespace

std::optional<std::string> Error::is_networkissue_error() const {
  if (const auto* c = connector_error()) {
    if (c->kind() == qnconnector::error::Error::Kind::Timeout)
      return "Got Timeout Error " + qnconnector::error::Elapsed{}.debug();
    if (const auto* h = c->http_transport()) return transport_issue(*h);
    return std::nullopt;
  }
  if (kind_ == Kind::HttpTransport) return transport_issue(*http_error());
  if (const auto* d = s3_document(); d && d->code == "RequestTimeout") return std::string("RequestTimeout");
  return std::nullopt;
}

std::optional<std::string> Error::is_proxy_auth_error() const {
  const auto* c = connector_error();
  if (!c) return std::nullopt;
  if (const auto* p = c->proxy_auth_fail_error()) return p->to_string();
  return std::nullopt;
}

bool Error::is_service_unavailable() const { return kind_ == Kind::HTTPProtocol && *status() == 503; }

}  // namespace restsdk::error
