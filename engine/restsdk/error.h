#pragma once
// The one error of the storage-service REST client: every failed control-service,
// data-service, object-storage and cache-server call, and every failed pool build.
// The retry rules of the engine read its four predicates, never its texts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "definitions/defs.h"
#include "infra/io_error.h"
#include "qnconnector/error.h"
#include "qnconnector/http_error.h"
#include "qnspec/apierror.h"
#include "qnspec/s3.h"

namespace restsdk::error {

// A codec's or reader's failure, by its text. A MessagePack body that ends inside a value also
// keeps the decoder's cause: the failed read (of a marker or of data) and its I/O error, an early
// end of input, which the debug form shows by kind as the retry rules expect.
struct CodecError {
  explicit CodecError(std::string text) : message(std::move(text)) {}

  std::string message;
  std::string read;                   // "InvalidMarkerRead" or "InvalidDataRead" when `io` is set
  std::optional<infra::io::Error> io;

  std::string to_string() const { return message; }
  // Error("text"), or InvalidDataRead(Custom { kind: UnexpectedEof, error: "failed to fill whole buffer" }).
  std::string debug() const;
  // The decoder's error of a MessagePack read that failed, with its cause when the body ended early.
  static CodecError mspack_read(std::string message);
};

// The four open prefixes, fixed once.
inline constexpr std::string_view kIoPrefix = "IO Error: ";
inline constexpr std::string_view kJsonPrefix = "JSON Error: ";
inline constexpr std::string_view kEncodeMspackPrefix = "MessagePack encode Error: ";
inline constexpr std::string_view kHttpTransportPrefix = "HTTP client Error: ";

class Error {
 public:
  enum class Kind : uint8_t {
    IO,
    Defs,
    Http,
    Quennar,
    Json,
    HTTPProtocol,
    DecodeMspack,
    EncodeMspack,
    Connector,
    HttpTransport,
    HeaderStrError,
    ContentTypeNotFound,
    ETagNotAvailable,
    UnknownContentType,
    S3,
    XmlParse,
    Unknown,
    NWInterfaceUnavailable,
    NWInterfaceBlacklisted,
    NWInterfaceWhitelisted,
    TriedListExhausted,
  };

  static Error io(infra::io::Error e) { return Error(Kind::IO, std::move(e)); }
  static Error defs(defs::error::Error e) { return Error(Kind::Defs, std::move(e)); }
  // An HTTP request-type failure (bad method, URI, header name or value).
  static Error http(qnconnector::client::Error e) { return Error(Kind::Http, std::move(e)); }
  static Error quennar(qnspec::apierror::APIError e) { return Error(Kind::Quennar, std::move(e)); }
  static Error json(std::string message) { return Error(Kind::Json, CodecError{std::move(message)}); }
  static Error http_protocol(uint16_t status) { return Error(Kind::HTTPProtocol, status); }
  static Error decode_mspack(std::string message) {
    return Error(Kind::DecodeMspack, CodecError::mspack_read(std::move(message)));
  }
  static Error encode_mspack(std::string message) { return Error(Kind::EncodeMspack, CodecError{std::move(message)}); }
  static Error connector(qnconnector::error::Error e) { return Error(Kind::Connector, std::move(e)); }
  static Error http_transport(qnconnector::client::Error e) { return Error(Kind::HttpTransport, std::move(e)); }
  // The header value held a byte outside TAB and 0x20..0x7E.
  static Error header_str_error() { return Error(Kind::HeaderStrError, std::monostate{}); }
  static Error content_type_not_found() { return Error(Kind::ContentTypeNotFound, std::monostate{}); }
  static Error etag_not_available() { return Error(Kind::ETagNotAvailable, std::monostate{}); }
  static Error unknown_content_type(std::string t) { return Error(Kind::UnknownContentType, std::move(t)); }
  static Error s3(uint16_t status, qnspec::s3::S3ErrorImpl doc) {
    return Error(Kind::S3, S3Payload{status, std::make_shared<const qnspec::s3::S3ErrorImpl>(std::move(doc))});
  }
  static Error xml_parse(std::string message) { return Error(Kind::XmlParse, CodecError{std::move(message)}); }
  static Error unknown(std::string t) { return Error(Kind::Unknown, std::move(t)); }
  static Error nw_interface_unavailable() { return Error(Kind::NWInterfaceUnavailable, std::monostate{}); }
  static Error nw_interface_blacklisted() { return Error(Kind::NWInterfaceBlacklisted, std::monostate{}); }
  static Error nw_interface_whitelisted() { return Error(Kind::NWInterfaceWhitelisted, std::monostate{}); }
  static Error tried_list_exhausted() { return Error(Kind::TriedListExhausted, std::monostate{}); }

  Kind kind() const { return kind_; }
  // Payload access; null when the error is of another kind.
  const qnconnector::error::Error* connector_error() const { return std::get_if<qnconnector::error::Error>(&v_); }
  const qnconnector::client::Error* http_error() const { return std::get_if<qnconnector::client::Error>(&v_); }
  const qnspec::apierror::APIError* api_error() const { return std::get_if<qnspec::apierror::APIError>(&v_); }
  const defs::error::Error* defs_error() const { return std::get_if<defs::error::Error>(&v_); }
  const infra::io::Error* io_error() const { return std::get_if<infra::io::Error>(&v_); }
  const CodecError* codec_error() const { return std::get_if<CodecError>(&v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  // HTTPProtocol and S3.
  std::optional<uint16_t> status() const;
  // S3 only.
  const qnspec::s3::S3ErrorImpl* s3_document() const;

  // The display text; pre-signed signatures blanked.
  std::string to_string() const;
  // Variant name and the payload's debug form in parentheses; signatures blanked.
  std::string debug() const;
  // The display text of the cause, when the variant has one.
  std::optional<std::string> source() const;

  // S3 403 with Message "Request has expired", or Code "AuthenticationFailed" and a detail
  // holding "Request date header too old".
  bool is_s3_url_expired() const;
  // A text describing the network problem, when it is one worth retrying.
  std::optional<std::string> is_networkissue_error() const;
  // The refusal's text when a proxy rejected its authentication.
  std::optional<std::string> is_proxy_auth_error() const;
  // HTTPProtocol 503.
  bool is_service_unavailable() const;

 private:
  struct S3Payload {
    uint16_t status;
    std::shared_ptr<const qnspec::s3::S3ErrorImpl> doc;  // immutable once built
  };
  using Payload = std::variant<std::monostate, infra::io::Error, defs::error::Error, qnconnector::client::Error,
                               qnspec::apierror::APIError, CodecError, uint16_t, qnconnector::error::Error,
                               std::string, S3Payload>;
  Error(Kind k, Payload p) : kind_(k), v_(std::move(p)) {}
  std::string raw_display() const;
  std::string raw_debug() const;

  Kind kind_;
  Payload v_;
};

// "IO", "Defs", ...: the variant's name as the debug form prints it.
std::string_view kind_name(Error::Kind k);

}  // namespace restsdk::error
