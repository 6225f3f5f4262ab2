#include "svcerror/datafield.h"

namespace datafield {
namespace {

errortype::ServiceError KitError(std::int64_t code, const DataSpec& rule) {
  auto e = kiterror::NewBasicTuvaneError(code);
  if (!rule.ErrorMessage.empty()) {
    e.Err = kit::New(rule.Name + ": " + rule.ErrorMessage + ": " + kiterror::Text(code));
  }
  e.Data = kit::json::Value::Object{{"fieldName", rule.Name}};
  return e;
}

}  // namespace

errortype::ServiceError GetRequiredError(const DataSpec& rule) {
  return KitError(kiterror::RequiredError, rule);
}

errortype::ServiceError GetTypeError(const DataSpec& rule) {
  return KitError(kiterror::TypeError, rule);
}

kit::Error ValidateField(const FieldRef* field, const DataSpec* rule) {
  if (!field || field->IsNull() || !rule) {
    return errortype::AsError(kiterror::NewBasicTuvaneError(kiterror::BadInputArgumentsError));
  }
  std::optional<bool> holds = field->HoldsValue();
  if (rule->Required && holds.has_value() && !*holds) {
    return errortype::AsError(GetRequiredError(*rule));
  }
  if (rule->Validate) return rule->Validate(*field, *rule);
  if (rule->Required && !holds.has_value()) return errortype::AsError(GetTypeError(*rule));
  return nullptr;
}

std::vector<errortype::ServiceError> Validate(const DataMap* map) {
  if (!map) return {kiterror::NewBasicTuvaneError(kiterror::BadInputArgumentsError)};
  std::vector<errortype::ServiceError> errs;
  for (const auto& [field, rule] : *map) {
    kit::Error err = ValidateField(&field, &rule);
    if (!err) continue;
    if (const auto* kitErr = dynamic_cast<const errortype::ServiceError*>(err.Get())) {
      errs.push_back(*kitErr);
    } else {
      auto e = kiterror::NewBasicTuvaneError(kiterror::InternalError);
      e.Err = kit::New(err.Text() + ": " + kiterror::Text(kiterror::InternalError));
      errs.push_back(std::move(e));
    }
  }
  return errs;
}

}  // namespace datafield
