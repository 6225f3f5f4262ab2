#include "qnconnector/http_error.h"

namespace qnconnector::client {

std::string h2_code_name(uint32_t code) {
  static constexpr std::string_view names[] = {
      "NO_ERROR",       "PROTOCOL_ERROR",    "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",  "FRAME_SIZE_ERROR",  "REFUSED_STREAM",    "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < std::size(names)) return std::string(names[code]);
  return "Reason(" + std::to_string(code) + ")";
}

namespace {
std::string_view label(Error::Kind k) {
  switch (k) {
    case Error::Kind::Connect: return "error trying to connect";
    case Error::Kind::Io: return "connection error";
    case Error::Kind::IncompleteMessage: return "connection closed before message completed";
    case Error::Kind::NotReady: return "connection was not ready";
    case Error::Kind::ResponseParse: return "error parsing the response";
    case Error::Kind::Http2: return "http2 error";
    case Error::Kind::BodyWrite: return "error writing a body to connection";
    case Error::Kind::InvalidRequest: return "invalid request";
  }
  return "";
}
}  // namespace

std::string Error::to_string() const {
  std::string s(label(kind_));
  if (kind_ == Kind::Http2) s += ": " + h2_code_name(h2_code_);
  if (cause_) s += ": " + cause_display_;
  return s;
}

std::string Error::debug() const {
  std::string k;
  switch (kind_) {
    case Kind::Connect: k = "Connect"; break;
    case Kind::Io: k = "Io"; break;
    case Kind::IncompleteMessage: k = "IncompleteMessage"; break;
    case Kind::NotReady: k = "NotReady(\"connection was not ready\")"; break;
    case Kind::ResponseParse: k = "Parse(Response)"; break;
    case Kind::Http2: k = "Http2(" + h2_code_name(h2_code_) + ")"; break;
    case Kind::BodyWrite: k = "BodyWrite"; break;
    case Kind::InvalidRequest: k = "InvalidRequest"; break;
  }
  std::string s = "http::Error(" + k;
  if (cause_) s += ", " + cause_debug_;
  return s + ")";
}

}  // namespace qnconnector::client
