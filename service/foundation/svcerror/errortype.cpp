#include "svcerror/errortype.h"

#include <memory>

#include "kit/fields.h"

namespace errortype {
namespace {

// The JSON form of the record.
struct Wire {
  std::string message;
  std::string code_prefix;
  std::int64_t code = 0;
  bool retryable = false;
  std::optional<kit::json::Value::Object> data;

  static constexpr const char* kKitName = "ServiceError";
  static constexpr auto kitFields() {
    return kit::Fields(KIT_FIELD(Wire, message), KIT_FIELD(Wire, code_prefix),
                       KIT_FIELD(Wire, code), KIT_FIELD(Wire, retryable), KIT_FIELD(Wire, data));
  }
};

}  // namespace

std::string ServiceError::ToJson() const {
  Wire w{Text(), CodePrefix, ErrCode, Retry, Data};
  auto text = kit::json::Marshal(w);
  return text.ok() ? *text : std::string();
}

kit::Result<ServiceError> ServiceError::FromJson(std::string_view text) {
  Wire w;
  if (auto err = kit::json::Unmarshal(text, w)) return err;
  ServiceError e;
  e.Err = kit::New(w.message);
  e.CodePrefix = w.code_prefix;
  e.ErrCode = w.code;
  e.Retry = w.retryable;
  e.Data = w.data;
  return e;
}

kit::Error AsError(ServiceError e) { return kit::Make<ServiceError>(std::move(e)); }

}  // namespace errortype

namespace kiterror {

std::string Text(std::int64_t code) {
#define KITERROR_CODE_CASE(name, c, text) \
  case c:                                 \
    return text;
  switch (code) { KITERROR_CODE_TABLE(KITERROR_CODE_CASE) }
#undef KITERROR_CODE_CASE
  return {};
}

errortype::ServiceError NewBasicTuvaneError(std::int64_t code) {
  errortype::ServiceError e;
  e.Err = kit::New(Text(code));
  e.CodePrefix = "Tuvane";
  e.ErrCode = code;
  e.Escape = true;
  e.Retry = false;
  return e;
}

}  // namespace kiterror
