#include "svcerror/svcerror.h"

#include <algorithm>

#include "types/types.h"

namespace svcerror {
namespace {

constexpr char kCodePrefix[] = "PramvelService";

struct CodeRow {
  SvcErrorCode code;
  const char* text;
  int status;
};
#define SVCERROR_CODE_ROW(name, code, text, status) {code, text, status},
constexpr CodeRow kCodes[] = {SVCERROR_CODE_TABLE(SVCERROR_CODE_ROW)};
#undef SVCERROR_CODE_ROW

const CodeRow* Find(SvcErrorCode code) {
  for (const auto& row : kCodes) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

kit::json::Value ToJson(const logger::Value& v) {
  using K = logger::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return nullptr;
    case K::kText:
    case K::kError:
      return v.text();
    case K::kSigned:
      return v.int_value();
    case K::kUnsigned:
      return v.uint_value();
    case K::kFloat:
      return v.float_value();
    case K::kBool:
      return v.bool_value();
    case K::kList: {
      kit::json::Value::Array a;
      for (const auto& e : v.list()) a.push_back(ToJson(e));
      return a;
    }
    case K::kMap: {
      kit::json::Value::Object o;
      for (const auto& [k, e] : v.map()) o[k] = ToJson(e);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

std::string ErrorText(SvcErrorCode code) {
  const CodeRow* row = Find(code);
  return row ? row->text : "";
}

int HTTPStatus(SvcErrorCode code) {
  const CodeRow* row = Find(code);
  return row ? row->status : 500;
}

kit::json::Value::Object ItemsToMap(std::span<const logger::Value> items) {
  kit::json::Value::Object data;
  for (size_t i = 0; i < items.size(); i += 2) {
    const logger::Value& key = items[i];
    logger::Value value = i + 1 < items.size() ? items[i + 1] : logger::Value("MISSING");
    if (key.IsNull()) continue;
    std::string text = value.Text();
    if (text.empty() || text == "[]" || text == "{}") continue;
    data[key.Text()] = ToJson(value);
  }
  return data;
}

ServiceError NewBasicSvcError(SvcErrorCode code, std::span<const logger::Value> items) {
  return ServiceError{ErrorText(code), kCodePrefix, code, true, false, ItemsToMap(items)};
}

ServiceError NewWrappedSvcError(SvcErrorCode code, const kit::Error& cause,
                                std::span<const logger::Value> items) {
  ServiceError e = NewBasicSvcError(code, items);
  if (cause) e.Err += ": " + cause.Text();
  return e;
}

SvcErrorCode GetJobErrorCode(const kit::Error& err) {
  const auto* o = kit::As<types::OstrandError>(err);
  if (!o) return InternalError;
  if (o->IsProxyAuthenticationError()) return ProxyAuthenticationError;
  if (o->IsNetworkError()) return NetworkUnreachable;
  if (o->IsServerCertificateError()) return CertificateVerificationFailed;
  if (o->IsServiceUnavailableError() || o->IsSessionRetry()) return ServiceUnavailable;
  if (o->IsSessionCancelled()) return SessionCancelled;
  if (o->IsNoSpaceLeft()) return NoSpaceLeft;
  if (o->IsTokenExpired()) return QuennarTokenExpired;
  if (o->IsNetworkInterfaceBlackListedError()) return NetworkBlackListed;
  if (o->IsNetworkInterfaceWhiteListedError()) return NetworkWhiteListed;
  if (o->IsNetworkInterfaceUnavailableError()) return NetworkUnavailable;
  return InternalError;
}

bool CheckIfAborted(const kit::Error& err) {
  const auto* o = kit::As<types::OstrandError>(err);
  return o && o->IsSessionCancelled();
}

SvcErrorCode GetFileLevelErrorCode(const kit::Error& err) {
  const auto* c = kit::As<types::ErrorCode>(err);
  if (!c) return InternalError;
  SvcErrorCode code = c->Code();
  return std::ranges::find(FileErrorsCodes, code) != std::end(FileErrorsCodes) ? code
                                                                               : InternalError;
}

std::int64_t GetErrorCode(const kit::Error& err) {
  const auto* c = kit::As<types::ErrorCode>(err);
  return c ? c->Code() : -1;
}

}  // namespace svcerror
