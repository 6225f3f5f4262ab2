#include "restsdk/object_storage.h"

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "qnspec/log.h"
#include "restsdk/redact.h"

namespace restsdk::restclient::object_storage {

using qnconnector::client::Body;

namespace {
constexpr std::string_view kTarget = "restsdk::restclient::object_storage";

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

infra::Expected<Body, error::Error> process(Body body, uint16_t status, bool put) {
  if (is_xml_error_status(status)) {
    const std::string_view text = body.text();
    const char* what = put ? "object storage put opreation got error: " : "object storage get opreation got error: ";
    if (!valid_utf8(text)) {
      // Escaped, so the log line stays one line of text whatever the store sent.
      VLOG_ERROR(kTarget).message(what + std::to_string(status) + ", " +
                                  redact::signatures(infra::debugfmt::quoted(text)));
      return infra::unexpected(error::Error::xml_parse("the error body is not valid UTF-8"));
    }
    VLOG_ERROR(kTarget).message(what + std::to_string(status) + ", " + redact::signatures(text));
    auto doc = parse_xml(text);
    if (!doc) return infra::unexpected(std::move(doc).error());
    return infra::unexpected(error::Error::s3(status, std::move(*doc)));
  }
  if (status == 200 || (put && status == 201) || (!put && status == 206)) return body;
  return infra::unexpected(error::Error::http_protocol(status));
}

}  // namespace

bool is_xml_error_status(uint16_t s) {
  switch (s) {
    case 301: case 304: case 307: case 400: case 401: case 403: case 404: case 409: case 412: case 416: case 500:
    case 501:
      return true;
    default: return false;
  }
}

infra::Expected<std::unique_ptr<ObjectStorageClient>, error::Error> ObjectStorageClient::new_(RestClientParams params) {
  auto b = qnconnector::client::Client::builder();
  b.proxy(params.proxies);
  b.limiter(params.limiter);
  b.ssl_insecure = params.ssl_insecure;
  b.http1_only = true;
  b.connect_timeout = params.connect_timeout;
  b.request_timeout = params.data_timeout;
  b.client_count = params.data_client_count;
  b.pool_idle_timeout = params.data_pool_idle_timeout;
  b.pool_max_idle_per_host = static_cast<size_t>(params.data_pool_max_idle_per_host);
  b.max_concurrent_requests = static_cast<size_t>(params.data_max_concurrent_requests);
  VLOG_INFO("restsdk::restclient::object_storage")
      .message("new Data client")
      .field("connect_timeout", params.connect_timeout)
      .field("data_timeout", params.data_timeout);
  auto pool = ClientPool::build(std::move(b), params, "data");
  if (!pool) return infra::unexpected(std::move(pool).error());
  return std::unique_ptr<ObjectStorageClient>(new ObjectStorageClient(std::move(*pool)));
}

void ObjectStorageClient::report_error(const error::Error&, std::string, uint64_t) const {
  // Unbound pools only, until the interface refresh exists: nothing to replace.
}

infra::Expected<Body, error::Error> process_object_storage_put_rsp(Body body, uint16_t status) {
  return process(std::move(body), status, true);
}

infra::Expected<Body, error::Error> process_object_storage_get_rsp(Body body, uint16_t status) {
  return process(std::move(body), status, false);
}

namespace {
// The wire layer's own lines (the byte-order-mark retry) go to the engine log.
void wire_log_sink(qnspec::log::Level level, std::string_view target, std::string_view message) {
  using L = infra::logger::Level;
  const L l = level == qnspec::log::Level::Error  ? L::Error
              : level == qnspec::log::Level::Warn ? L::Warn
              : level == qnspec::log::Level::Info ? L::Info
              : level == qnspec::log::Level::Debug ? L::Debug
                                                   : L::Trace;
  VLOG(l, target).message(redact::signatures(message));
}
}  // namespace

infra::Expected<qnspec::s3::S3ErrorImpl, error::Error> parse_xml(std::string_view text) {
  static const bool sink_installed = (qnspec::log::set_sink(&wire_log_sink), true);
  (void)sink_installed;
  auto d = qnspec::s3::read_error_body(text);
  if (!d) return infra::unexpected(error::Error::xml_parse(d.error().message));
  return std::move(d).value();
}

}  // namespace restsdk::restclient::object_storage
