#include "svcerror/validator.h"

#include <string>
#include <vector>

namespace validator {

kit::Error ValidateSessionInfo(const models::SessionInfo& info) {
  constexpr char kMandatory[] = "field is mandatory";
  std::vector<std::string> msgs;
  if (info.QuennarAddr.empty()) msgs.push_back(std::string("QuennarAddr: ") + kMandatory);
  if (info.RefreshToken.empty()) msgs.push_back(std::string("RefreshToken: ") + kMandatory);
  if (info.SessionID.empty()) msgs.push_back(std::string("SessionID: ") + kMandatory);
  if (info.TenantID.empty()) msgs.push_back(std::string("TenantID: ") + kMandatory);
  if (msgs.empty()) return nullptr;
  std::string text = "invalid Session Info :\n";
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i) text += ",\n";
    text += msgs[i];
  }
  return kit::New(text);
}

}  // namespace validator
